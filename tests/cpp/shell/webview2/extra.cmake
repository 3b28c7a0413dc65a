# The WebView2 glue with the shared bridge it hands messages to, compiled
# against the SDK's header, the Win32 window and the update facility's
# Windows half; the facilities behind the grant are doubles.
include(${CMAKE_SOURCE_DIR}/cmake/webview2_sdk.cmake)
target_sources(${target} PRIVATE
  ${CMAKE_SOURCE_DIR}/src/shell/webview2/glue.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/webview2/window_win32.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/webview2/runtime.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/webview2/updater_net.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/webview2/updater_install.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/update_manifest.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/bridge.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/args.cpp)
target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(${target} PRIVATE taruss_webview2_sdk shlwapi ole32 user32 shell32 winhttp crypt32)
# The tray entry's Win32 half with its shared texts; the page's events are recorded by the test.
target_sources(${target} PRIVATE
  ${CMAKE_SOURCE_DIR}/src/shell/webview2/tray_win32.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/tray_text.cpp)
# The stand-in runtime's own rules, with the test as its driver on loopback.
target_link_libraries(${target} PRIVATE ws2_32)
add_dependencies(${target} webview2-standin)
