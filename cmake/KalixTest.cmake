# Test code is built for build time, not speed: the code it tests keeps the build's
# optimisation, while the tests themselves (assertion macros, fixtures) compile at -Og with
# line tables only, which roughly halves their cost. GoogleTest, GoogleMock and the common
# standard headers come from one precompiled header shared by every test program.
add_library(kalix_test_options INTERFACE)
target_compile_options(kalix_test_options INTERFACE -Og -g1 -pthread)
target_link_libraries(kalix_test_options INTERFACE kalix_options GTest::gtest GTest::gmock)

file(WRITE ${CMAKE_BINARY_DIR}/kalix_test_pch.cpp "// Carries the tests' precompiled header.\n")
add_library(kalix_test_pch STATIC ${CMAKE_BINARY_DIR}/kalix_test_pch.cpp)
target_link_libraries(kalix_test_pch PRIVATE kalix_test_options)
target_precompile_headers(kalix_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h> <algorithm> <array> <atomic> <chrono> <cstdint> <cstring>
  <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread> <vector>)

# kalix_test_code(<target>): the test-code options and the shared precompiled header for a
# target made of test sources (test programs and their support libraries).
function(kalix_test_code target)
  target_link_libraries(${target} PRIVATE kalix_test_options)
  target_precompile_headers(${target} REUSE_FROM kalix_test_pch)
endfunction()

# kalix_add_test(NAME <name> TIER unit|machine|system SOURCES ... [LIBS ...] [THREADED] [TIMEOUT s])
# Builds one GoogleTest program into bin/tests and registers it with CTest under
# the label of its tier. THREADED also labels it for the ThreadSanitizer run.
function(kalix_add_test)
  cmake_parse_arguments(T "THREADED" "NAME;TIER;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIER MATCHES "^(unit|machine|system)$")
    message(FATAL_ERROR "kalix_add_test(${T_NAME}): TIER must be unit, machine or system")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/tests)
  target_link_libraries(${T_NAME} PRIVATE kalix_options ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  kalix_test_code(${T_NAME})
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set(labels ${T_TIER})
  if(T_THREADED)
    list(APPEND labels threaded)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT})
endfunction()

# Fuzz targets. KALIX_HAVE_LIBFUZZER tells whether the compiler has libFuzzer; without it a
# target gets the deterministic driver of tests/fuzz (the seeds, then a fixed sequence of
# their mutations) behind the same LLVMFuzzerTestOneInput entry.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -fsanitize=fuzzer)
set(CMAKE_REQUIRED_LINK_OPTIONS -fsanitize=fuzzer)
check_cxx_source_compiles([[
#include <cstddef>
#include <cstdint>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, std::size_t) { return 0; }
]] KALIX_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
set(KALIX_FUZZ_FOLDER ${PROJECT_SOURCE_DIR}/tests/fuzz)

# kalix_add_fuzz_target(NAME <name> SOURCE <entry.cpp>): the fuzz program in bin/tests, with
# libFuzzer's instrumentation or the deterministic driver. The caller links what it tests.
function(kalix_add_fuzz_target)
  cmake_parse_arguments(F "" "NAME;SOURCE" "" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCE})
  set_target_properties(${F_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/tests)
  target_link_libraries(${F_NAME} PRIVATE kalix_options)
  if(KALIX_HAVE_LIBFUZZER)
    target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${F_NAME} PRIVATE ${KALIX_FUZZ_FOLDER}/fuzz_driver.cpp)
  endif()
endfunction()

# kalix_add_fuzz_run(NAME <program> SEEDS <folder> RUNS <n> TIER <label>): a test that runs the
# fuzz program for a fixed number of executions from its seeds (tests/fuzz/run_fuzzer.cmake).
function(kalix_add_fuzz_run)
  cmake_parse_arguments(F "" "NAME;SEEDS;RUNS;TIER" "" ${ARGN})
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${F_NAME}> -DSEEDS=${F_SEEDS}
            -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${F_NAME} -DRUNS=${F_RUNS} -P ${KALIX_FUZZ_FOLDER}/run_fuzzer.cmake)
  set_tests_properties(${F_NAME} PROPERTIES LABELS ${F_TIER} TIMEOUT 600)
endfunction()
