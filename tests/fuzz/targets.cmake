# The fuzz targets over the modules they exercise, for both builds that make them: the project in
# this folder (its own clang build) and the clang ASan build of the main project, which links them
# from the modules' objects it has already compiled. Each *_fuzz.cpp here is one target, put into
# QV_FUZZ_OUTPUT (scripts/fuzz runs every target it finds there).
# The modules under fuzzing, compiled with libFuzzer's coverage instrumentation.
set(QV_FUZZ_MODULES qv_base qv_e2ee qv_security qv_platform qv_procutil qv_store qv_discovery)

function(qv_fuzz_targets)
  set(dir ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
  set(targets "")
  foreach(target envelope_fuzz signed_headers_fuzz)
    add_executable(${target} ${dir}/${target}.cpp)
    target_link_libraries(${target} PRIVATE qv_security qv_e2ee qv_base)
    list(APPEND targets ${target})
  endforeach()
  # The history readers: each discovery_<name>_fuzz.cpp becomes the target discovery_<name>_fuzz,
  # seeded from corpus/discovery_<name> when that folder exists (scripts/fuzz finds them the same way).
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/discovery_*_fuzz.cpp)
  foreach(src ${sources})
    get_filename_component(target ${src} NAME_WE)
    add_executable(${target} ${src})
    target_link_libraries(${target} PRIVATE qv_discovery qv_store qv_base nlohmann_json::nlohmann_json)
    list(APPEND targets ${target})
  endforeach()
  foreach(target IN LISTS targets)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QV_FUZZ_OUTPUT})
  endforeach()
endfunction()
