# Shared helpers for the project's targets: warnings, unit tests, benchmarks and fuzzers.

add_library(dayglass_warnings INTERFACE)
target_compile_options(dayglass_warnings INTERFACE -Wall -Wextra -Wpedantic)

# dayglass_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS x11] [DESKTOP])
# A GoogleTest executable registered with CTest. DESKTOP runs it inside a private X server with a window
# manager and a D-Bus session (tests/support/with-desktop).
function(dayglass_test name)
  if(NOT DAYGLASS_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "DESKTOP" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main dayglass_warnings)
  # The helpers every test may use (support/...), and the Result type they give.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE base)
  if(T_DESKTOP)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/with-desktop $<TARGET_FILE:${name}>)
    list(APPEND T_LABELS desktop)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# dayglass_benchmark(NAME SOURCES ... LIBS ...): a Google Benchmark executable; never part of CTest.
function(dayglass_benchmark name)
  if(NOT DAYGLASS_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main dayglass_warnings)
  set_property(GLOBAL APPEND PROPERTY DAYGLASS_BENCHMARK_TARGETS ${name})
endfunction()

# dayglass_fuzzer(NAME SOURCES ... LIBS ...): a libFuzzer target, built only with DAYGLASS_FUZZERS (clang).
function(dayglass_fuzzer name)
  if(NOT DAYGLASS_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY DAYGLASS_FUZZ_TARGETS ${name})
endfunction()
