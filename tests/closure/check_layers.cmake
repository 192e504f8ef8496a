# Checks the layers' direct includes across the tree under ROOT and fails
# naming each include that breaks one:
#   - src/sys is below base: only src/base (and src/sys itself) include
#     "sys/…"; everything above reaches the system layer through base's
#     headers. A <sys/NAME> include of a header src/sys holds counts too, so
#     no name there can quietly hide the system's own sys/NAME.
#   - src/base stands on src/sys alone: it includes nothing from src/platform.
#
#   cmake -DROOT=<tree> -P check_layers.cmake
cmake_minimum_required(VERSION 3.20)
set(scanned 0)
set(bad "")
file(GLOB sys_headers RELATIVE "${ROOT}/src/sys" "${ROOT}/src/sys/*.h")
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*.h" "${ROOT}/*.hpp" "${ROOT}/*.cpp"
  "${ROOT}/*.cc" "${ROOT}/*.in")
foreach(file IN LISTS files)
  if(file MATCHES "^(build|\\.git)/")
    continue()
  endif()
  math(EXPR scanned "${scanned} + 1")
  file(STRINGS "${ROOT}/${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "#[ \t]*include[ \t]*([\"<])([^\">]+)[\">]")
      continue()
    endif()
    set(quote "${CMAKE_MATCH_1}")
    set(target "${CMAKE_MATCH_2}")
    if(file MATCHES "^src/base/" AND target MATCHES "^platform/")
      list(APPEND bad "${file}: base includes ${target} (base stands below platform)")
    endif()
    if(target MATCHES "^platform/sys/")
      list(APPEND bad "${file}: includes ${target} (the system layer is src/sys, below base)")
    endif()
    if(NOT file MATCHES "^src/(base|sys)/" AND target MATCHES "^sys/(.+)$")
      set(name "${CMAKE_MATCH_1}")
      if(quote STREQUAL "\"" OR name IN_LIST sys_headers)
        list(APPEND bad "${file}: includes ${target} past base (go through a base header)")
      endif()
    endif()
  endforeach()
endforeach()
if(scanned EQUAL 0)
  message(FATAL_ERROR "no sources under '${ROOT}': cannot check the layers")
endif()
if(bad)
  list(JOIN bad "\n  " text)
  message(FATAL_ERROR "includes across the layers:\n  ${text}")
endif()
message(STATUS "${scanned} files, every include within its layers")
