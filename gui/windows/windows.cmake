# The window on Windows (included by gui/CMakeLists.txt): WebView2 from the
# SDK's NuGet package, restored once per machine by scripts/webview2-sdk
# (never part of the repository), and velmora-gui.exe's resources.
# Configuring only takes the folder: restoring the package is a step of its
# own (scripts/webview2-sdk prints the folder; scripts/test passes it here).
set(VELMORA_WEBVIEW2_SDK "" CACHE PATH "Microsoft.Web.WebView2 package folder (scripts/webview2-sdk)")
if(NOT VELMORA_WEBVIEW2_SDK)
  message(FATAL_ERROR "VELMORA_WEBVIEW2_SDK is not set: restore the WebView2 SDK with "
    "scripts/webview2-sdk and pass the folder it prints on its last line "
    "(-DVELMORA_WEBVIEW2_SDK=\"$(scripts/webview2-sdk | tail -1)\")")
endif()
if(NOT EXISTS "${VELMORA_WEBVIEW2_SDK}/build/native/include/WebView2.h")
  message(FATAL_ERROR "no WebView2 SDK in '${VELMORA_WEBVIEW2_SDK}' (run scripts/webview2-sdk "
    "and pass the folder it prints as VELMORA_WEBVIEW2_SDK)")
endif()
set(VELMORA_WEBVIEW2_LOADER "${VELMORA_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll" CACHE INTERNAL "")
set(VELMORA_WEBVIEW2_LICENSE "${VELMORA_WEBVIEW2_SDK}/LICENSE.txt" CACHE INTERNAL "")

# The window over its seam (the tests drive it with web view objects of their own).
add_library(velmora_webview2_window STATIC windows/window.cpp)
target_include_directories(velmora_webview2_window PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(velmora_webview2_window SYSTEM PUBLIC
  ${VELMORA_WEBVIEW2_SDK}/build/native/include ${CMAKE_CURRENT_SOURCE_DIR}/windows/include)
target_link_libraries(velmora_webview2_window PUBLIC velmora_bridge velmora_platform ole32 shlwapi uxtheme user32 gdi32)

add_library(velmora_shell STATIC windows/shell.cpp)
target_link_libraries(velmora_shell PUBLIC velmora_webview2_window velmora_platform shell32)

# velmora_windows_gui(TARGET [STAMP S]): a Windows program of the GUI
# subsystem (no console opens on a double-click) with the icon, the version of
# the build with stamp S (default: this build's) and the manifest; the
# WebView2 loader is copied beside it.
function(velmora_windows_gui target)
  cmake_parse_arguments(arg "" "STAMP" "" ${ARGN})
  if(NOT DEFINED arg_STAMP)
    set(arg_STAMP "${VELMORA_BUILD_STAMP}")
  endif()
  velmora_windows_resources(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/velmora-gui.rc.in
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/velmora-gui.manifest.in "${arg_STAMP}")
  target_link_options(${target} PRIVATE -mwindows)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VELMORA_WEBVIEW2_LOADER} $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
