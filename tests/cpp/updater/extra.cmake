# The updater suite runs a loopback TLS server (cpp-httplib with OpenSSL) and
# the packed installer that the build makes.
pkg_check_modules(UPDATER_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${target} PRIVATE PkgConfig::UPDATER_HTTPLIB)
add_dependencies(${target} taruss-installer-stub taruss-installer-pack)
target_compile_definitions(${target} PRIVATE
  TARUSS_INSTALLER_STUB="$<TARGET_FILE:taruss-installer-stub>"
  TARUSS_INSTALLER_PACK="$<TARGET_FILE:taruss-installer-pack>")
