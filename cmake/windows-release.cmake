# The Windows release: the zip and the setup program.
#
# velmora_windows_zip(TARGET GUI CLI STAMP DIR [ALL]) makes the target TARGET
# that packs the programs of the targets GUI and CLI, stripped (and signed when
# VELMORA_SIGN_CERT is set), as velmora-gui.exe and velmora-cli.exe, with the
# WebView2 loader the window needs (WebView2Loader.dll, from the SDK package of
# scripts/webview2-sdk) and its licence notice (WebView2Loader-LICENSE.txt), into
#   DIR/velmora-<major>.<minor>.<STAMP>-windows-amd64.zip
# and stores that path in the target's property VELMORA_ZIP, the names of the
# files it holds in VELMORA_ZIP_FILES and the folder they are staged in in
# VELMORA_ZIP_STAGE. The zip is what `velmora-release sign` takes with
#   --file app=gui,os=windows,arch=amd64,member=velmora-gui.exe,path=ZIP
# It holds the whole installation: the self-update puts every file of it in
# place, and the setup program (velmora_windows_setup) installs every file of
# it, so a file added to the list below reaches both.
#
# velmora_windows_setup(TARGET ZIPTARGET STAMP DIR [ALL]) makes the target
# TARGET that builds the per-user setup program of the files of ZIPTARGET with
# makensis (packaging/windows/velmora.nsi) as
#   DIR/velmora-<major>.<minor>.<STAMP>-windows-amd64-setup.exe
# signed like the programs, and stores its path in the property VELMORA_SETUP.

set(VELMORA_SIGN_CERT "" CACHE FILEPATH
  "Authenticode code-signing certificate (PEM, intermediates after it); empty builds unsigned programs")
set(VELMORA_SIGN_KEY "" CACHE FILEPATH
  "Private key of VELMORA_SIGN_CERT (PEM or DER); its password, if any, from VELMORA_SIGN_PASS_FILE or the environment variable VELMORA_SIGN_PASS")
set(VELMORA_SIGN_PASS_FILE "" CACHE FILEPATH "File holding the password of VELMORA_SIGN_KEY")
set(VELMORA_SIGN_TIMESTAMP "" CACHE STRING "RFC 3161 time-stamp server of the signatures (URL)")

# The command that signs the files given after it, or nothing when unsigned.
function(_velmora_sign_command out)
  set(cmd)
  if(VELMORA_SIGN_CERT)
    if(NOT VELMORA_SIGN_KEY)
      message(FATAL_ERROR "VELMORA_SIGN_CERT is set but VELMORA_SIGN_KEY is not")
    endif()
    set(cmd ${PROJECT_SOURCE_DIR}/packaging/windows/sign --cert ${VELMORA_SIGN_CERT}
        --key ${VELMORA_SIGN_KEY})
    if(VELMORA_SIGN_PASS_FILE)
      list(APPEND cmd --pass-file ${VELMORA_SIGN_PASS_FILE})
    endif()
    if(VELMORA_SIGN_TIMESTAMP)
      list(APPEND cmd --timestamp ${VELMORA_SIGN_TIMESTAMP})
    endif()
    list(APPEND cmd --)
  endif()
  set(${out} "${cmd}" PARENT_SCOPE)
endfunction()

function(_velmora_check_stamp stamp)
  if(NOT stamp MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]$")
    message(FATAL_ERROR "the stamp of a Windows release must be 14 digits: '${stamp}'")
  endif()
endfunction()

function(velmora_windows_zip target gui cli stamp dir)
  _velmora_check_stamp("${stamp}")
  set(all)
  if(NOT VELMORA_WEBVIEW2_LOADER OR NOT VELMORA_WEBVIEW2_LICENSE)
    message(FATAL_ERROR "velmora_windows_zip: no WebView2 loader (gui/windows/windows.cmake sets it)")
  endif()
  if(ARGV5 STREQUAL "ALL")
    set(all ALL)
  endif()
  set(stage "${dir}/${target}-stage")
  set(zip "${dir}/velmora-${VELMORA_VERSION_MAJOR}.${VELMORA_VERSION_MINOR}.${stamp}-windows-amd64.zip")
  # Every file of the installation, in the order they are packed.
  set(programs velmora-gui.exe velmora-cli.exe)
  set(files ${programs} WebView2Loader.dll WebView2Loader-LICENSE.txt)
  set(copy
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${gui}>" "${stage}/velmora-gui.exe"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:${cli}>" "${stage}/velmora-cli.exe"
    COMMAND ${CMAKE_COMMAND} -E copy "${VELMORA_WEBVIEW2_LOADER}" "${stage}/WebView2Loader.dll"
    COMMAND ${CMAKE_COMMAND} -E copy "${VELMORA_WEBVIEW2_LICENSE}" "${stage}/WebView2Loader-LICENSE.txt")
  list(TRANSFORM programs PREPEND "${stage}/" OUTPUT_VARIABLE staged_programs)
  _velmora_sign_command(sign)
  set(sign_step)
  if(sign)
    # Signed before packing: the zip, and the update manifest's hash of it,
    # cover the signed programs.
    set(sign_step COMMAND ${sign} ${staged_programs})
  endif()
  add_custom_command(OUTPUT "${zip}"
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${stage}" "${zip}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${stage}"
    ${copy}
    COMMAND ${CMAKE_STRIP} --strip-unneeded ${staged_programs}
    ${sign_step}
    COMMAND ${CMAKE_COMMAND} -E chdir "${stage}"
      ${CMAKE_COMMAND} -E tar cf "${zip}" --format=zip ${files}
    DEPENDS ${gui} ${cli} "${VELMORA_WEBVIEW2_LOADER}" "${VELMORA_WEBVIEW2_LICENSE}"
    COMMENT "Packing ${zip}" VERBATIM)
  add_custom_target(${target} ${all} DEPENDS "${zip}")
  set_property(TARGET ${target} PROPERTY VELMORA_ZIP "${zip}")
  set_property(TARGET ${target} PROPERTY VELMORA_ZIP_FILES "${files}")
  set_property(TARGET ${target} PROPERTY VELMORA_ZIP_STAGE "${stage}")
endfunction()

function(velmora_windows_setup target ziptarget stamp dir)
  _velmora_check_stamp("${stamp}")
  set(all)
  if(ARGV4 STREQUAL "ALL")
    set(all ALL)
  endif()
  find_program(VELMORA_MAKENSIS makensis)
  if(NOT VELMORA_MAKENSIS)
    add_custom_target(${target} ${all}
      COMMAND ${CMAKE_COMMAND} -E echo "${target}: makensis is not installed (Debian package nsis; scripts/setup)"
      COMMAND ${CMAKE_COMMAND} -E false VERBATIM)
    return()
  endif()
  get_property(zip TARGET ${ziptarget} PROPERTY VELMORA_ZIP)
  get_property(files TARGET ${ziptarget} PROPERTY VELMORA_ZIP_FILES)
  get_property(stage TARGET ${ziptarget} PROPERTY VELMORA_ZIP_STAGE)
  set(version "${VELMORA_VERSION_MAJOR}.${VELMORA_VERSION_MINOR}.${stamp}")
  set(setup "${dir}/velmora-${version}-windows-amd64-setup.exe")

  # The file list of the zip as the macros of packaging/windows/velmora.nsi.
  set(install "!macro VelmoraInstallFiles\n")
  set(leftovers "!macro VelmoraLeftovers\n")
  set(remove "!macro VelmoraRemoveFiles\n")
  foreach(f IN LISTS files)
    string(APPEND install "  File \"${stage}/${f}\"\n")
    string(APPEND leftovers "  Delete \"$INSTDIR\\${f}.old\"\n  Delete \"$INSTDIR\\${f}.new\"\n")
    string(APPEND remove "  Delete \"$INSTDIR\\${f}\"\n")
  endforeach()
  set(nsh "${dir}/${target}-files.nsh")
  file(GENERATE OUTPUT "${nsh}" CONTENT "${install}!macroend\n${leftovers}!macroend\n${remove}!macroend\n")

  _velmora_sign_command(sign)
  set(sign_step)
  if(sign)
    set(sign_step COMMAND ${sign} "${setup}")
  endif()
  set(nsi "${PROJECT_SOURCE_DIR}/packaging/windows/velmora.nsi")
  add_custom_command(OUTPUT "${setup}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${setup}"
    COMMAND ${VELMORA_MAKENSIS} -V2 -INPUTCHARSET UTF8 "-DVERSION=${version}" "-DFILES=${nsh}"
      "-DOUTFILE=${setup}" "${nsi}"
    ${sign_step}
    DEPENDS "${zip}" ${ziptarget} "${nsi}" "${nsh}"
    COMMENT "Building ${setup}" VERBATIM)
  add_custom_target(${target} ${all} DEPENDS "${setup}")
  set_property(TARGET ${target} PROPERTY VELMORA_SETUP "${setup}")
endfunction()
