# velmora_windows_cli(TARGET [STAMP S]) (included by cli/CMakeLists.txt):
# velmora-cli.exe's icon, the version of the build with stamp S (default:
# this build's) and its manifest (UTF-8 code page, long paths, Windows 7 to 11).
function(velmora_windows_cli target)
  cmake_parse_arguments(arg "" "STAMP" "" ${ARGN})
  if(NOT DEFINED arg_STAMP)
    set(arg_STAMP "${VELMORA_BUILD_STAMP}")
  endif()
  velmora_windows_resources(${target} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/velmora-cli.rc.in
    ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/velmora-cli.manifest.in "${arg_STAMP}")
endfunction()
