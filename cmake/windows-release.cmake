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

# velmora_windows_resources(TARGET RC MANIFEST STAMP) gives the program of
# TARGET its resources: RC and MANIFEST, configured for the target with
#   @VELMORA_ICON@            the program icon (below)
#   @VELMORA_MANIFEST@        the configured MANIFEST
#   @VELMORA_VERSION_TEXT@    the version of a build with stamp STAMP,
#                             <major>.<minor>.<stamp>
#   @VELMORA_VERSION_COMMAS@  the same as four numbers (cmake/version.cmake),
#   @VELMORA_VERSION_DOTS@    separated by commas, and by dots
#
# The icon of both programs and of the setup program, drawn from the application icon
# (gui/icon.svg) at build time.

enable_language(RC)

set(VELMORA_ICON ${CMAKE_BINARY_DIR}/velmora.ico)
find_package(Python3 COMPONENTS Interpreter REQUIRED)
add_custom_command(OUTPUT ${VELMORA_ICON}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/gui/windows/make_icon.py
          ${PROJECT_SOURCE_DIR}/gui/icon.svg ${VELMORA_ICON}
  DEPENDS ${PROJECT_SOURCE_DIR}/gui/windows/make_icon.py ${PROJECT_SOURCE_DIR}/gui/icon.svg
  COMMENT "Drawing the program icon" VERBATIM)
add_custom_target(velmora_icon DEPENDS ${VELMORA_ICON})

function(velmora_windows_resources target rc_in manifest_in stamp)
  velmora_version_numbers("${stamp}" VELMORA_VERSION_TEXT VELMORA_VERSION_DOTS)
  string(REPLACE "." "," VELMORA_VERSION_COMMAS "${VELMORA_VERSION_DOTS}")
  set(VELMORA_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${manifest_in} ${VELMORA_MANIFEST} @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${rc_in} ${rc} @ONLY)
  set_source_files_properties(${rc} PROPERTIES OBJECT_DEPENDS "${VELMORA_ICON};${VELMORA_MANIFEST}")
  target_sources(${target} PRIVATE ${rc})
  add_dependencies(${target} velmora_icon)
endfunction()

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
  velmora_version_numbers("${stamp}" version version4)
  set(setup "${dir}/velmora-${version}-windows-amd64-setup.exe")

  # The file list of the zip for packaging/windows/velmora.nsi: the folder
  # they are staged in, and a macro that inserts another once per file.
  set(each "!define VELMORA_STAGE \"${stage}\"\n!macro VelmoraEachFile MACRO\n")
  foreach(f IN LISTS files)
    string(APPEND each "  !insertmacro \${MACRO} \"${f}\"\n")
  endforeach()
  set(nsh "${dir}/${target}-files.nsh")
  file(GENERATE OUTPUT "${nsh}" CONTENT "${each}!macroend\n")

  # The picture of the welcome and finish pages, from the page's logo.
  set(welcome "${dir}/${target}-welcome.bmp")
  set(logo "${PROJECT_SOURCE_DIR}/gui/page/logo.svg")
  set(drawer "${PROJECT_SOURCE_DIR}/packaging/windows/welcome_bitmap.py")
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  add_custom_command(OUTPUT "${welcome}"
    COMMAND ${Python3_EXECUTABLE} "${drawer}" "${logo}" "${welcome}"
    DEPENDS "${drawer}" "${logo}" COMMENT "Drawing the setup's welcome picture" VERBATIM)
  set(welcome_define "-DWELCOME=${welcome}")
  set(welcome_dep "${welcome}")

  _velmora_sign_command(sign)
  set(sign_step)
  set(sign_define)
  if(sign)
    set(sign_step COMMAND ${sign} "${setup}")
    # makensis runs the uninstaller's signing through the shell: every word
    # in single quotes, %1 (the uninstaller it wrote) last.
    set(words)
    foreach(w IN LISTS sign)
      if(w MATCHES "'")
        message(FATAL_ERROR "velmora_windows_setup: a quote in the signing command: ${w}")
      endif()
      list(APPEND words "'${w}'")
    endforeach()
    list(JOIN words " " words)
    set(sign_define "-DSIGN=${words} '%1'")
  endif()
  set(nsi "${PROJECT_SOURCE_DIR}/packaging/windows/velmora.nsi")
  add_custom_command(OUTPUT "${setup}"
    COMMAND ${CMAKE_COMMAND} -E rm -f "${setup}"
    COMMAND ${VELMORA_MAKENSIS} -V2 -INPUTCHARSET UTF8 "-DVERSION=${version}"
      "-DVERSION4=${version4}" "-DMAJOR=${VELMORA_VERSION_MAJOR}" "-DMINOR=${VELMORA_VERSION_MINOR}"
      "-DSTAMP=${stamp}" "-DFILES=${nsh}" "-DICON=${VELMORA_ICON}" ${welcome_define}
      ${sign_define} "-DOUTFILE=${setup}" "${nsi}"
    ${sign_step}
    DEPENDS "${zip}" ${ziptarget} "${nsi}" "${nsh}" "${VELMORA_ICON}" velmora_icon ${welcome_dep}
    COMMENT "Building ${setup}" VERBATIM)
  add_custom_target(${target} ${all} DEPENDS "${setup}")
  set_property(TARGET ${target} PROPERTY VELMORA_SETUP "${setup}")
endfunction()
