# The suite starts the real executable and talks to it over loopback; it
# also uses the service library's HTTP client and SQLite for checks.
target_link_libraries(${target} PRIVATE taruss_localservice)
add_dependencies(${target} taruss-local-service)
target_compile_definitions(${target} PRIVATE
  TARUSS_LOCAL_SERVICE_EXE="$<TARGET_FILE:taruss-local-service>")
