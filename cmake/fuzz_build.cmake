# Configures and builds the fuzz project (tests/fuzz) with clang beside the main build:
#   cmake -DQV_FUZZ_SOURCE=<dir> -DQV_FUZZ_BINARY=<dir> -DQV_FUZZ_CXX=<clang++> -DQV_FUZZ_GENERATOR=<gen>
#         -P cmake/fuzz_build.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${QV_FUZZ_SOURCE} -B ${QV_FUZZ_BINARY} -G ${QV_FUZZ_GENERATOR}
          -DCMAKE_CXX_COMPILER=${QV_FUZZ_CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${QV_FUZZ_BINARY} -j 2 COMMAND_ERROR_IS_FATAL ANY)
