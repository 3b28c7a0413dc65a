# What the Windows cross build takes from the build machine: the header-only
# JSON library from Debian's headers (by a folder that holds nothing else, so
# that no glibc header can shadow mingw's), and GoogleTest built from Debian's
# sources with the cross compiler.
find_path(TARUSS_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT TARUSS_NLOHMANN_INCLUDE)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
endif()
set(nlohmann_dir ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${nlohmann_dir})
file(CREATE_LINK ${TARUSS_NLOHMANN_INCLUDE}/nlohmann ${nlohmann_dir}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${nlohmann_dir})

# Windows 10 APIs, the wide (UTF-16) forms of every Win32 call.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# No mingw runtime DLLs to ship beside the programs (or to find under wine).
add_link_options(-static)

function(taruss_add_googletest)
  set(TARUSS_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
  if(NOT EXISTS ${TARUSS_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${TARUSS_GOOGLETEST_SOURCE}: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its targets come with the GTest:: names that find_package gives on Linux.
  add_subdirectory(${TARUSS_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endfunction()
