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
