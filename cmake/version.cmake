# The release line of the build identity: VELMORA_VERSION_MAJOR and
# VELMORA_VERSION_MINOR, read from src/buildinfo/buildinfo.h so the programs,
# the packages and the archives never disagree.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/buildinfo/buildinfo.h _velmora_ver_lines
  REGEX "inline constexpr int kM(ajor|inor) = [0-9]+;")
string(REGEX MATCH "kMajor = ([0-9]+)" _ "${_velmora_ver_lines}")
set(VELMORA_VERSION_MAJOR ${CMAKE_MATCH_1})
string(REGEX MATCH "kMinor = ([0-9]+)" _ "${_velmora_ver_lines}")
set(VELMORA_VERSION_MINOR ${CMAKE_MATCH_1})
if(VELMORA_VERSION_MAJOR STREQUAL "" OR VELMORA_VERSION_MINOR STREQUAL "")
  message(FATAL_ERROR "no kMajor/kMinor in src/buildinfo/buildinfo.h")
endif()

# velmora_version_numbers(STAMP TEXT NUMBERS): the version of a build with
# the stamp STAMP as text, <major>.<minor>.<stamp> (<major>.<minor>.0 without a
# stamp), and as the four numbers of a Windows version resource, each below
# 65536, separated by dots: <major>.<minor>.<yyddd>.<hhmm> for a 14-digit
# stamp (two digits of the year after 2000 and the day of the year, then the
# hour and minute, UTC: later builds have larger numbers, and a person reads
# the date back), <major>.<minor>.0.0 otherwise.
function(velmora_version_numbers stamp text numbers)
  string(STRIP "${stamp}" stamp)
  set(major ${VELMORA_VERSION_MAJOR})
  set(minor ${VELMORA_VERSION_MINOR})
  if(stamp STREQUAL "")
    set(${text} "${major}.${minor}.0" PARENT_SCOPE)
  else()
    set(${text} "${major}.${minor}.${stamp}" PARENT_SCOPE)
  endif()
  set(build 0)
  set(rev 0)
  if(stamp MATCHES "^(20[0-6][0-9])([01][0-9])([0-3][0-9])([0-2][0-9])([0-5][0-9])[0-5][0-9]$")
    set(y ${CMAKE_MATCH_1})
    math(EXPR m "${CMAKE_MATCH_2}")
    math(EXPR d "${CMAKE_MATCH_3}")
    math(EXPR hh "${CMAKE_MATCH_4}")
    math(EXPR mm "${CMAKE_MATCH_5}")
    set(before 0 31 59 90 120 151 181 212 243 273 304 334)
    if(m GREATER_EQUAL 1 AND m LESS_EQUAL 12)
      math(EXPR i "${m} - 1")
      list(GET before ${i} doy)
      math(EXPR doy "${doy} + ${d}")
      math(EXPR r4 "${y} % 4")
      math(EXPR r100 "${y} % 100")
      math(EXPR r400 "${y} % 400")
      if(m GREATER 2 AND r4 EQUAL 0 AND (NOT r100 EQUAL 0 OR r400 EQUAL 0))
        math(EXPR doy "${doy} + 1")
      endif()
      math(EXPR build "(${y} - 2000) * 1000 + ${doy}")
      math(EXPR rev "${hh} * 100 + ${mm}")
    endif()
  endif()
  set(${numbers} "${major}.${minor}.${build}.${rev}" PARENT_SCOPE)
endfunction()
