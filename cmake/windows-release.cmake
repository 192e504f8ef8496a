# The Windows release archive.
#
# velmora_windows_zip(TARGET GUI CLI STAMP DIR [ALL]) makes the target TARGET
# that packs the programs of the targets GUI and CLI, stripped, as
# velmora-gui.exe and velmora-cli.exe, with the WebView2 loader the window
# needs (WebView2Loader.dll, from the SDK package of scripts/webview2-sdk) and
# its licence notice (WebView2Loader-LICENSE.txt), into
#   DIR/velmora-<major>.<minor>.<STAMP>-windows-amd64.zip
# and stores that path in the target's property VELMORA_ZIP. The zip is what
# `velmora-release sign` takes with
#   --file app=gui,os=windows,arch=amd64,member=velmora-gui.exe,path=ZIP
# The self-update takes only velmora-gui.exe out of it; velmora-cli.exe and
# the loader are there for people who unpack the zip by hand (the CLI never
# updates itself).
function(velmora_windows_zip target gui cli stamp dir)
  if(NOT stamp MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
    message(FATAL_ERROR "velmora_windows_zip: the stamp must be 14 digits: '${stamp}'")
  endif()
  set(all)
  if(NOT VELMORA_WEBVIEW2_LOADER OR NOT VELMORA_WEBVIEW2_LICENSE)
    message(FATAL_ERROR "velmora_windows_zip: no WebView2 loader (gui/windows/windows.cmake sets it)")
  endif()
  if(ARGV5 STREQUAL "ALL")
    set(all ALL)
  endif()
  set(stage "${dir}/${target}-stage")
  set(zip "${dir}/velmora-${VELMORA_VERSION_MAJOR}.${VELMORA_VERSION_MINOR}.${stamp}-windows-amd64.zip")
  add_custom_command(OUTPUT "${zip}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${stage}" "${zip}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${stage}"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${gui}>" "${stage}/velmora-gui.exe"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${cli}>" "${stage}/velmora-cli.exe"
    COMMAND ${CMAKE_COMMAND} -E copy "${VELMORA_WEBVIEW2_LOADER}" "${stage}/WebView2Loader.dll"
    COMMAND ${CMAKE_COMMAND} -E copy "${VELMORA_WEBVIEW2_LICENSE}" "${stage}/WebView2Loader-LICENSE.txt"
    COMMAND ${CMAKE_STRIP} --strip-unneeded "${stage}/velmora-gui.exe" "${stage}/velmora-cli.exe"
    COMMAND ${CMAKE_COMMAND} -E chdir "${stage}"
      ${CMAKE_COMMAND} -E tar cf "${zip}" --format=zip velmora-gui.exe velmora-cli.exe WebView2Loader.dll
        WebView2Loader-LICENSE.txt
    DEPENDS ${gui} ${cli} "${VELMORA_WEBVIEW2_LOADER}" "${VELMORA_WEBVIEW2_LICENSE}"
    COMMENT "Packing ${zip}" VERBATIM)
  add_custom_target(${target} ${all} DEPENDS "${zip}")
  set_property(TARGET ${target} PROPERTY VELMORA_ZIP "${zip}")
endfunction()
