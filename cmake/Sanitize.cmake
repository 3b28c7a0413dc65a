if(TARUSS_SANITIZE STREQUAL "address")
  # No vptr check: JavaScriptCore, built without RTTI, ends up calling the
  # shared_ptr code that this build emits, and its objects fail the check
  # although nothing is wrong. Our code has no class hierarchies to check.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARUSS_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARUSS_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARUSS_SANITIZE must be empty, address or thread")
endif()

# Every executable of a sanitizer build gets the default options of
# sanitizer_defaults.cpp: reports go to files in TARUSS_SANITIZER_REPORTS,
# which the test command empties before and checks after its run.
if(NOT TARUSS_SANITIZE STREQUAL "")
  set(TARUSS_SANITIZER_REPORTS "${CMAKE_BINARY_DIR}/sanitizer-reports" CACHE PATH
      "Folder where the sanitizers of this build write their reports")
  file(MAKE_DIRECTORY ${TARUSS_SANITIZER_REPORTS})
  # The window program gets its own copy (slow unwinding, see the source).
  foreach(kind IN ITEMS "" "_gui")
    add_library(taruss_sanitizer_defaults${kind} OBJECT ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
    target_compile_definitions(taruss_sanitizer_defaults${kind} PRIVATE
      TARUSS_SANITIZER_REPORT_DIR="${TARUSS_SANITIZER_REPORTS}"
      TARUSS_SANITIZER_SUPPRESSION_DIR="${CMAKE_SOURCE_DIR}/tests/sanitizer-suppressions"
      TARUSS_SANITIZER_SLOW_UNWIND=$<BOOL:${kind}>)
  endforeach()
  function(taruss_link_sanitizer_defaults dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        set(defaults taruss_sanitizer_defaults)
        if(t STREQUAL "taruss-idomero")
          set(defaults taruss_sanitizer_defaults_gui)
        endif()
        # The property directly: works whichever target_link_libraries form the target uses.
        set_property(TARGET ${t} APPEND PROPERTY LINK_LIBRARIES ${defaults})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      taruss_link_sanitizer_defaults(${sub})
    endforeach()
  endfunction()
  # Runs once every folder has declared its executables.
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL taruss_link_sanitizer_defaults ${CMAKE_SOURCE_DIR})
endif()

# Fuzz builds instrument every library for coverage; the targets add the driver.
# Undefined behaviour aborts, so that the fuzzer sees it as a crash.
if(TARUSS_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
