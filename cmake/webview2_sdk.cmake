# The WebView2 SDK of the Windows edition, fetched at its pinned version and
# checked by scripts/fetch-webview2-sdk.sh: the header for the compiler, the
# loader DLL that ships beside the program.
# The paths are set in every folder that includes this, the fetch done once.
set(TARUSS_WEBVIEW2_SDK ${CMAKE_BINARY_DIR}/webview2-sdk)
set(TARUSS_WEBVIEW2_LOADER ${TARUSS_WEBVIEW2_SDK}/x64/WebView2Loader.dll)
if(NOT TARGET taruss_webview2_sdk)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-webview2-sdk.sh ${TARUSS_WEBVIEW2_SDK}
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the WebView2 SDK could not be fetched (${rc})")
  endif()
  add_library(taruss_webview2_sdk INTERFACE)
  # SYSTEM: the generated header is not ours to keep free of warnings.
  target_include_directories(taruss_webview2_sdk SYSTEM INTERFACE
    ${TARUSS_WEBVIEW2_SDK}/include ${TARUSS_WEBVIEW2_SDK}/compat)
endif()
