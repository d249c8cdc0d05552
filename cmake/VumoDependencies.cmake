# Every third-party dependency is found here once, so targets only name them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium>=1.0.18)
pkg_check_modules(QRCODEGEN REQUIRED IMPORTED_TARGET qrcodegencpp>=1.8)
find_package(Protobuf 3.21 REQUIRED)
find_package(gRPC 1.51 CONFIG REQUIRED)
find_package(FlatBuffers 2.0.8 EXACT CONFIG REQUIRED)
find_package(nlohmann_json 3.11 CONFIG REQUIRED)
find_package(CURL 7.88 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json url)
if(VUMO_BUILD_TESTS)
  find_package(GTest 1.12 CONFIG REQUIRED)
  include(GoogleTest)
endif()
if(VUMO_BUILD_BENCHMARKS)
  find_package(benchmark 1.7 CONFIG REQUIRED)
endif()

# SQLCipher 4 from the amalgamation that scripts/setup.sh places in the build tree.
set(VUMO_SQLCIPHER_DIR "${CMAKE_BINARY_DIR}/_deps/sqlcipher" CACHE PATH "Directory holding the SQLCipher amalgamation")
if(NOT EXISTS "${VUMO_SQLCIPHER_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLCipher source not found in ${VUMO_SQLCIPHER_DIR}: run scripts/setup.sh ${CMAKE_BINARY_DIR}")
endif()
# Built without the teardown it registers for the process's exit (an atexit handler and a
# .fini_array entry, both freeing its private heap, mutexes and crypto provider): the exit does
# not stop the threads still using a store, the application's own among them, and a store used
# after that teardown fails or reads freed memory. The process takes what it holds, as it
# takes the heap. sqlite3_shutdown() still tears it down when called.
set(vumo_sqlcipher_source "${CMAKE_BINARY_DIR}/_deps/sqlcipher-kept/sqlite3.c")
file(READ "${VUMO_SQLCIPHER_DIR}/sqlite3.c" vumo_amalgamation)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VUMO_SQLCIPHER_DIR}/sqlite3.c")
foreach(teardown
    "    atexit(sqlcipher_atexit);\n"
    "static void (*const sqlcipher_fini_func)(void) __attribute__((used, section(\".fini_array\"))) = sqlcipher_fini;\n")
  string(FIND "${vumo_amalgamation}" "${teardown}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "SQLCipher amalgamation: the exit teardown to leave out was not found: ${teardown}")
  endif()
  string(REPLACE "${teardown}" "" vumo_amalgamation "${vumo_amalgamation}")
endforeach()
file(WRITE "${vumo_sqlcipher_source}.new" "${vumo_amalgamation}")
file(COPY_FILE "${vumo_sqlcipher_source}.new" "${vumo_sqlcipher_source}" ONLY_IF_DIFFERENT)
file(REMOVE "${vumo_sqlcipher_source}.new")
unset(vumo_amalgamation)
add_library(vumo_sqlcipher STATIC "${vumo_sqlcipher_source}")
target_include_directories(vumo_sqlcipher SYSTEM PUBLIC "${VUMO_SQLCIPHER_DIR}")
target_compile_definitions(vumo_sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_EXTRA_INIT=sqlcipher_extra_init
          SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown HAVE_STDINT_H=1
          SQLITE_THREADSAFE=1 SQLITE_TEMP_STORE=2 SQLITE_OMIT_LOAD_EXTENSION)
target_compile_options(vumo_sqlcipher PRIVATE -w -fvisibility=hidden)
# The amalgamation is large; optimising it fully is not worth the compile time in debug builds.
set_source_files_properties("${vumo_sqlcipher_source}" PROPERTIES COMPILE_OPTIONS "-O2;-g0")
target_link_libraries(vumo_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
