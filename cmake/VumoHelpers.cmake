# Warnings are fixed, not silenced.
set(VUMO_WARNINGS -Wall -Wextra)

# Test programs are compiled with -Og rather than the libraries' -O2: they only drive the code
# under test, which keeps its optimisation, and most of their compile time went into
# optimising test bodies. Benchmarks keep -O2 since they time their own code too. A failing
# assertion names its file and line without debug information, so tests go without it too,
# except under the sanitizers, whose reports point into test code by line.
set(VUMO_TEST_COMPILE $<$<CONFIG:RelWithDebInfo>:-Og>)
if(NOT VUMO_SANITIZE AND NOT VUMO_TSAN)
  list(APPEND VUMO_TEST_COMPILE $<$<CONFIG:RelWithDebInfo>:-g0>)
endif()

# GoogleTest is parsed once, in a host target whose precompiled header every test reuses. The
# header is valid only under the flags it was built with (position independence, sanitizers,
# optimisation, -pthread), so the host is built like a test: a position-independent executable
# with the tests' options; add_compile_options() reaches it as it reaches them. Some tests get
# -pthread from their libraries (gRPC, libsodium) and some do not; all take it, which on glibc
# only defines _REENTRANT.
list(APPEND VUMO_TEST_COMPILE -pthread)
if(VUMO_PCH AND VUMO_BUILD_TESTS)
  add_executable(vumo_test_pch ${CMAKE_CURRENT_LIST_DIR}/pch/host.cpp)
  target_compile_options(vumo_test_pch PRIVATE ${VUMO_WARNINGS} ${VUMO_TEST_COMPILE})
  target_link_libraries(vumo_test_pch PRIVATE GTest::gtest GTest::gtest_main)
  target_precompile_headers(vumo_test_pch PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pch/test.hpp)
endif()

# The sanitizer settings of every test (as ENVIRONMENT_MODIFICATION): the project's options
# go in front of whatever the caller set (a log_path, halt_on_error, ...), never in their
# place. The sanitizers take options separated by spaces, and of an option given twice the
# last wins: a caller's own suppressions file takes the place of the project's.
set(VUMO_TEST_SANITIZER_ENVIRONMENT "")
if(VUMO_TSAN)
  # Uninstrumented system libraries (gRPC, Abseil, OpenSSL): see the file for why.
  set(VUMO_TEST_SANITIZER_ENVIRONMENT "TSAN_OPTIONS=string_prepend:suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan.supp ")
elseif(VUMO_SANITIZE)
  # Leaks are checked at every test's exit (AddressSanitizer's default on Linux); those of
  # third-party libraries are named in the file.
  set(VUMO_TEST_SANITIZER_ENVIRONMENT "LSAN_OPTIONS=string_prepend:suppressions=${PROJECT_SOURCE_DIR}/cmake/lsan.supp ")
endif()

# The one factor by which the tests' own time limits grow (tests/support/vumo/test/scaled.hpp):
# a sanitizer runs the same work several times slower, ThreadSanitizer up to ten times, and a
# test must not fail on a limit chosen for the normal build when nothing is wrong. A build may
# set its own (-DVUMO_TEST_TIME_FACTOR=...).
if(NOT DEFINED VUMO_TEST_TIME_FACTOR)
  if(VUMO_TSAN)
    set(VUMO_TEST_TIME_FACTOR 10)
  elseif(VUMO_SANITIZE)
    set(VUMO_TEST_TIME_FACTOR 3)
  else()
    set(VUMO_TEST_TIME_FACTOR 1)
  endif()
endif()
add_library(vumo_test_time INTERFACE)
target_include_directories(vumo_test_time INTERFACE ${PROJECT_SOURCE_DIR}/tests/support)
target_compile_definitions(vumo_test_time INTERFACE VUMO_TEST_TIME_FACTOR=${VUMO_TEST_TIME_FACTOR})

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
  target_compile_options(${name} PRIVATE ${VUMO_WARNINGS} ${VUMO_TEST_COMPILE})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vumo_test_time GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET vumo_test_pch)
    target_precompile_headers(${name} REUSE_FROM vumo_test_pch)
  endif()
  target_compile_definitions(${name} PRIVATE
    VUMO_VECTORS_DIR="${PROJECT_SOURCE_DIR}/tests/vectors"
    VUMO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${T_LABEL}
    ENVIRONMENT_MODIFICATION "${VUMO_TEST_SANITIZER_ENVIRONMENT}"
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
  # Benchmarks share the tests' fixtures, whose waits go through the time factor.
  target_link_libraries(${name} PRIVATE ${B_LIBS} vumo_test_time benchmark::benchmark benchmark::benchmark_main)
endfunction()

# Installs the npm packages of `directory` from its committed lock (npm ci) when node_modules
# is missing or the lock changed (cmake/npm_ci.sh, which build directories side by side share):
# npm rewrites node_modules/.package-lock.json on every install, so that file stands for the
# installed tree. Sets `out_var` to it, for DEPENDS.
function(vumo_npm_ci directory what out_var)
  find_program(NPM_EXECUTABLE npm REQUIRED)
  set(marker "${directory}/node_modules/.package-lock.json")
  add_custom_command(
    OUTPUT "${marker}"
    COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/npm_ci.sh" "${directory}" "${NPM_EXECUTABLE}"
    DEPENDS "${directory}/package-lock.json" "${directory}/package.json" "${PROJECT_SOURCE_DIR}/cmake/npm_ci.sh"
    COMMENT "Installing ${what}'s packages (npm ci)"
    VERBATIM)
  set(${out_var} "${marker}" PARENT_SCOPE)
endfunction()
