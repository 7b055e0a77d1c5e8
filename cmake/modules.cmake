# Precompiled headers: the standard library, JSON and fmt headers that the modules' heavier files
# include are parsed once per build, and once more with GoogleTest for the tests, instead of once
# per file. Every module and test shares one of the two (REUSE_FROM), which holds as long
# as they all build with the directory's flags: a header set compiled with a macro that a user
# lacks is ignored by the compiler (and the file still builds, only slower).
# On by default in Debug builds, the test builds whose compile time it is for; a release build
# compiles every file from its own includes, as it ships.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  option(QV_PCH "share precompiled standard, JSON, fmt and GoogleTest headers" ON)
else()
  option(QV_PCH "share precompiled standard, JSON, fmt and GoogleTest headers" OFF)
endif()
# qv_test_flags(<target>): in the ASan build, the tests' own files (*_test.cpp, *_testing.cpp,
# everything under tests/, and the header set they share) are compiled without UBSan's checks.
# The program's files keep them, also where a test program compiles one itself, so undefined
# behaviour in the program's code is still caught; the checks on the tests' own code (GoogleTest's
# macros above all) cost a fifth of the build's compile time, which counts on a small machine.
# The same files carry line tables only (-g1): a report's stack still names file and line, and
# the full debug information of GoogleTest's instantiations cost a fifth of a test file's compile.
set(QV_TEST_ONLY_FLAGS -fno-sanitize=undefined -g1)
function(qv_test_flags target)
  if(NOT QV_SANITIZE STREQUAL "address")
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  set(tests "")
  set(program OFF)
  foreach(src IN LISTS sources)
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
    if(path MATCHES "(_test|_testing)\\.cpp$" OR path MATCHES "^${CMAKE_SOURCE_DIR}/tests/")
      list(APPEND tests ${src})
    elseif(path MATCHES "\\.cpp$")
      set(program ON)
    endif()
  endforeach()
  # A test program of test files alone takes the flags as a whole, so that a unity build can batch
  # its files (a file with flags of its own is compiled alone).
  if(NOT program)
    target_compile_options(${target} PRIVATE ${QV_TEST_ONLY_FLAGS})
    return()
  endif()
  foreach(src IN LISTS tests)
    set_property(SOURCE ${src} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
                 ${QV_TEST_ONLY_FLAGS})
  endforeach()
endfunction()

set(QV_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <filesystem> <fstream> <functional> <future> <map> <memory>
  <mutex> <optional> <set> <shared_mutex> <string> <string_view> <system_error> <thread>
  <unordered_map> <utility> <vector>
  <fmt/core.h> <fmt/format.h> <nlohmann/json.hpp>)
if(QV_PCH AND NOT TARGET qv_pch)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/pch/qv_pch.cpp CONTENT "// holds the shared header set\n")
  add_library(qv_pch OBJECT ${CMAKE_BINARY_DIR}/pch/qv_pch.cpp)
  target_link_libraries(qv_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(qv_pch PRIVATE ${QV_PCH_HEADERS})
  if(QV_BUILD_TESTS)
    add_library(qv_test_pch OBJECT ${CMAKE_BINARY_DIR}/pch/qv_pch.cpp)
    target_link_libraries(qv_test_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json
                                              GTest::gtest GTest::gmock)
    target_precompile_headers(qv_test_pch PRIVATE ${QV_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
    if(QV_SANITIZE STREQUAL "address")
      target_compile_options(qv_test_pch PRIVATE ${QV_TEST_ONLY_FLAGS})
    endif()
  endif()
endif()

# The set pays only in files that read the whole JSON header, directly or through one of the
# project's headers that include it: elsewhere the compiler's work on the set's unused templates
# costs more than it saves. Those headers are found once, at configure time.
if(QV_PCH AND NOT DEFINED QV_PCH_JSON_INCLUDES)
  file(GLOB_RECURSE headers ${CMAKE_CURRENT_LIST_DIR}/../services/*.h ${CMAKE_CURRENT_LIST_DIR}/../tests/*.h)
  set(names "nlohmann/json\\.hpp")
  foreach(h IN LISTS headers)
    file(STRINGS ${h} hits REGEX "#include <nlohmann/json\\.hpp>")
    if(hits)
      get_filename_component(base ${h} NAME)
      string(REPLACE "." "\\." base ${base})
      list(APPEND names "${base}")
    endif()
  endforeach()
  list(JOIN names "|" names)
  set(QV_PCH_JSON_INCLUDES "#include [<\"]([^>\"]*/)?(${names})[>\"]")
  unset(headers)
  unset(names)
  unset(hits)
  unset(base)
endif()

# qv_use_pch(<target> [TEST]): the target's files that read the JSON header compile against the
# shared module (or test) headers; the others compile from their own includes.
function(qv_use_pch target)
  if(NOT QV_PCH)
    return()
  endif()
  if(ARGV1 STREQUAL "TEST")
    target_precompile_headers(${target} REUSE_FROM qv_test_pch)
  else()
    target_precompile_headers(${target} REUSE_FROM qv_pch)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path ${src} ABSOLUTE BASE_DIR ${dir})
    set(hits "")
    if(EXISTS ${path})
      file(STRINGS ${path} hits REGEX "${QV_PCH_JSON_INCLUDES}")
    endif()
    if(NOT hits)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# qv_module(<name> SOURCES ... [DEPS ...]): one static library per module, named qv_<name>.
# Public headers are included as "<module>/<file>.h" from services/bridge/internal.
function(qv_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${M_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/services/bridge/internal)
  target_link_libraries(qv_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  qv_use_pch(qv_${name})
endfunction()

# qv_test(<name> SOURCES ... [DEPS ...] [LABELS ...]): one GoogleTest binary per module, run by
# CTest; every one links the shared test helpers (qv_testing).
function(qv_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} qv_testing GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QV_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}"
                                             QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  qv_use_pch(${name} TEST)
  qv_test_flags(${name})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# qv_node_test(<name> FILES <file>... [NODE_ARGS ...] [ENV ...] [FIXTURES ...] [TIMEOUT <s>]
#              [PROCESSORS <n>] [NO_BRIDGE] [HOOKS]): an integration test that `node --test` runs
# over the given files (relative to the calling folder), labelled integration, 120 s unless
# TIMEOUT says otherwise. Its environment names the real program (QV_BRIDGE_BINARY, unless
# NO_BRIDGE) and then ENV's NAME=value entries; FIXTURES are the fixtures it needs. HOOKS: only
# in a build with the test hooks (the scripted agent). Without Node the test is not registered.
function(qv_node_test name)
  cmake_parse_arguments(N "NO_BRIDGE;HOOKS" "TIMEOUT;PROCESSORS" "FILES;NODE_ARGS;ENV;FIXTURES"
                        ${ARGN})
  find_program(QV_NODE node)
  if(NOT QV_NODE OR (N_HOOKS AND NOT QV_TEST_HOOKS))
    return()
  endif()
  if(NOT N_TIMEOUT)
    set(N_TIMEOUT 120)
  endif()
  set(env ${N_ENV})
  if(NOT N_NO_BRIDGE)
    list(PREPEND env "QV_BRIDGE_BINARY=$<TARGET_FILE:quorvane-bridge>")
  endif()
  set(files "")
  foreach(f IN LISTS N_FILES)
    get_filename_component(f ${f} ABSOLUTE)  # FILES relative to the calling folder
    list(APPEND files ${f})
  endforeach()
  add_test(NAME ${name} COMMAND ${QV_NODE} --test ${N_NODE_ARGS} ${files})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" LABELS integration
                                          TIMEOUT ${N_TIMEOUT})
  if(N_FIXTURES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${N_FIXTURES}")
  endif()
  if(N_PROCESSORS)
    set_tests_properties(${name} PROPERTIES PROCESSORS ${N_PROCESSORS})
  endif()
endfunction()
