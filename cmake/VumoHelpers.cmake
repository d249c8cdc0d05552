# Warnings are fixed, not silenced.
set(VUMO_WARNINGS -Wall -Wextra)

# vumo_core_module(NAME SOURCES ... DEPENDS ...): one static library per core module, so
# that a module and its tests build on their own.
function(vumo_core_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(vumo_core_${name} STATIC ${M_SOURCES})
  target_include_directories(vumo_core_${name} PUBLIC ${VUMO_CORE_SOURCE_DIR})
  target_compile_options(vumo_core_${name} PRIVATE ${VUMO_WARNINGS} -fvisibility=hidden)
  target_link_libraries(vumo_core_${name} PUBLIC ${M_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY VUMO_CORE_MODULES vumo_core_${name})
endfunction()

# vumo_test(NAME SOURCES ... LIBS ... LABEL unit|integration|e2e): one GoogleTest binary.
function(vumo_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT VUMO_BUILD_TESTS)
    return()
  endif()
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${VUMO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VUMO_SHARED_DIR="${CMAKE_SOURCE_DIR}/../shared"
    VUMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  set(test_environment "")
  if(VUMO_TSAN)
    # Uninstrumented system libraries (gRPC, Abseil, OpenSSL): see the file for why.
    set(test_environment "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${T_LABEL}
    ENVIRONMENT "${test_environment}"
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# vumo_benchmark(NAME SOURCES ... LIBS ...): a Google Benchmark binary; never run by ctest.
function(vumo_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT VUMO_BUILD_BENCHMARKS)
    return()
  endif()
  add_executable(${name} ${B_SOURCES})
  target_compile_options(${name} PRIVATE ${VUMO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
