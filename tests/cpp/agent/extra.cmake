# The bundle download and the install script come over https from a loopback
# TLS server with a throw-away CA: the shell suite's (cpp-httplib with OpenSSL).
pkg_check_modules(AGENT_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/cpp/shell/support.cpp)
target_link_libraries(${target} PRIVATE PkgConfig::AGENT_HTTPLIB)
