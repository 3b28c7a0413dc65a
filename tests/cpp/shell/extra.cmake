# The update facility's tests run a loopback TLS server (cpp-httplib with OpenSSL).
pkg_check_modules(SHELL_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(${target} PRIVATE PkgConfig::SHELL_HTTPLIB)
