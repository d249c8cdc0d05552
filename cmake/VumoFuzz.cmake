# libFuzzer targets, built only with -DVUMO_BUILD_FUZZERS=ON in a build directory of their
# own (scripts/fuzz.sh) with clang: the code's std::expected against libstdc++ 12 needs
# clang 16 or newer (Debian's clang-19). The targets and every library they may link are
# instrumented for coverage-guided search and checked by AddressSanitizer and
# UndefinedBehaviorSanitizer; any undefined behaviour stops the run as a crash.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "The fuzz targets need clang 16 or newer (clang++-19), not "
                      "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()

set(VUMO_FUZZ_SANITIZERS address,undefined)
set(VUMO_FUZZ_COMPILE -fsanitize=fuzzer-no-link,${VUMO_FUZZ_SANITIZERS}
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
set(VUMO_FUZZ_LINK -fsanitize=fuzzer,${VUMO_FUZZ_SANITIZERS})

add_custom_target(vumo_fuzzers)

# vumo_fuzz_instrument(TARGET ...): coverage guides the search through these libraries too.
function(vumo_fuzz_instrument)
  foreach(library IN LISTS ARGN)
    if(TARGET ${library})
      target_compile_options(${library} PRIVATE ${VUMO_FUZZ_COMPILE})
    endif()
  endforeach()
endfunction()

# vumo_fuzzer(NAME SOURCES ... LIBS ... [SEEDS dir]): one libFuzzer executable. SEEDS is a
# directory whose files start the search; scripts/fuzz.sh reads both from fuzz_targets.txt.
function(vumo_fuzzer name)
  cmake_parse_arguments(F "" "SEEDS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE ${VUMO_WARNINGS} ${VUMO_FUZZ_COMPILE})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE ${VUMO_FUZZ_LINK})
  add_dependencies(vumo_fuzzers ${name})
  set_property(GLOBAL APPEND_STRING PROPERTY VUMO_FUZZ_TARGETS "$<TARGET_FILE:${name}>\t${F_SEEDS}\n")
endfunction()

# The seeds of the newer targets are committed beside their sources: a small program writes
# them with the real encoders, run by hand after a format change with
#   cmake --build build-fuzz --target vumo_fuzz_seeds
# so that the fuzz build itself compiles no seed program.
add_custom_target(vumo_fuzz_seeds)

# vumo_fuzz_seed_writer(NAME SOURCES ... LIBS ... OUTPUT dir): such a program; it writes into
# `dir`, its one argument (sdk/core/fuzz/seed_files.hpp has what they share).
function(vumo_fuzz_seed_writer name)
  cmake_parse_arguments(W "" "OUTPUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} EXCLUDE_FROM_ALL ${W_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/sdk/core/fuzz)
  target_compile_options(${name} PRIVATE ${VUMO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${W_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=${VUMO_FUZZ_SANITIZERS})
  add_custom_target(${name}_run
    COMMAND ${CMAKE_COMMAND} -E make_directory ${W_OUTPUT}
    COMMAND ${name} ${W_OUTPUT}
    DEPENDS ${name}
    COMMENT "Writing the seeds of ${name} into ${W_OUTPUT}")
  add_dependencies(vumo_fuzz_seeds ${name}_run)
endfunction()

# After every directory has declared its targets: one line per target, its executable, a tab,
# and its seed directory (possibly empty).
function(vumo_fuzz_write_targets)
  # The devnet that a target runs as a child process is built from the instrumented libraries
  # too, so it links their sanitizers' runtime.
  if(TARGET vumo_devnet)
    target_link_options(vumo_devnet PRIVATE -fsanitize=${VUMO_FUZZ_SANITIZERS})
  endif()
  get_property(targets GLOBAL PROPERTY VUMO_FUZZ_TARGETS)
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${targets}")
endfunction()
