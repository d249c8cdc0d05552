# Fails when libvumo.so holds a static of ours made on first use (a function-local static, with
# its guard variable) that has not been reviewed below. Such a static is made after the first
# configure has registered the exit handler, so its destructor runs BEFORE that handler, while
# the library's threads may still use it. A static here must either never be destroyed
# (`static const T& x = *new T(...)`, a pointer) or have nothing to destroy; a namespace-scope
# one, made when the library is loaded, is destroyed after the handler and needs no entry.
cmake_minimum_required(VERSION 3.25)
if(NOT NM OR NOT LIBRARY)
  message(FATAL_ERROR "usage: cmake -DNM=<nm> -DLIBRARY=<libvumo.so> -P check_lazy_statics.cmake")
endif()

# "<function>()::<static>", parameters and anonymous namespaces left out; each with why it is safe.
set(reviewed
  "vumo::core::text_strings()::strings"                            # a pointer to a table never freed
  "vumo::core::account::process_exit::state()::made"               # a pointer to a state never freed
  "vumo::core::account::process_exit::arm()::armed"                # bool
  "vumo::core::account::process_exit::kept_shutdowns()::kept"      # a pointer to a list never freed
  "vumo::core::halt::registry()::made"                             # a pointer to a registry never freed
  "vumo::core::credential::timestamp_representable()::first"       # int64_t
  "vumo::core::credential::timestamp_representable()::last"        # int64_t
  "vumo::core::crypto::algorithms()::instance"                     # raw pointers, no destructor
  "vumo::core::crypto::thread_hmac_context()::ctx"                 # thread_local: one per thread
  "vumo::core::keypair::ensure_sodium()::ready"                    # bool
  "vumo::core::transport::object::perform()::global_init"          # CURLcode
)

execute_process(COMMAND ${NM} -C --defined-only ${LIBRARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
set(found "")
set(unreviewed "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "guard variable for (vumo::.*)$")
    continue()
  endif()
  string(REPLACE "(anonymous namespace)::" "" name "${CMAKE_MATCH_1}")
  # The function's parameters (and a const qualifier) out of the name: the static's name is what
  # follows the last ")::".
  if(name MATCHES "^([^(]+)\\(.*\\)( const)?::([A-Za-z0-9_]+)$")
    set(name "${CMAKE_MATCH_1}()::${CMAKE_MATCH_3}")
  endif()
  list(APPEND found "${name}")
  if(NOT name IN_LIST reviewed)
    list(APPEND unreviewed "${name}")
  endif()
endforeach()
foreach(name IN LISTS reviewed)
  if(NOT name IN_LIST found)
    message(STATUS "no longer in the library, its entry can go: ${name}")
  endif()
endforeach()
if(unreviewed)
  list(JOIN unreviewed "\n  " listed)
  message(FATAL_ERROR "statics made on first use, not reviewed in check_lazy_statics.cmake:\n  ${listed}\n"
    "Each is destroyed before the exit handler: make it never destroyed, or trivially destructible, "
    "and list it there with why.")
endif()
list(LENGTH found count)
message(STATUS "libvumo.so: ${count} statics of its own made on first use, all reviewed")
