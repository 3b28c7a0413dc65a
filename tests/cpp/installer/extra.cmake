# The packed installer that the build makes, run as a child with the shell
# suite's child-process helpers (cpp-httplib comes with their header).
pkg_check_modules(INSTALLER_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cpp/shell/support.cpp)
target_link_libraries(${target} PRIVATE PkgConfig::INSTALLER_HTTPLIB)
add_dependencies(${target} taruss-installer-stub taruss-installer-pack)
target_compile_definitions(${target} PRIVATE
  TARUSS_INSTALLER_STUB="$<TARGET_FILE:taruss-installer-stub>"
  TARUSS_INSTALLER_PACK="$<TARGET_FILE:taruss-installer-pack>")
