# Makes the release key of the update tests and the build settings of two
# stamped velmora-gui builds that trust it. Run with -P:
#   RELEASE  velmora-release   OUT  output folder   TEMPLATE  build_settings.cpp.in
file(MAKE_DIRECTORY "${OUT}")
file(REMOVE "${OUT}/release.key")
execute_process(COMMAND "${RELEASE}" keygen "${OUT}/release.key"
  OUTPUT_VARIABLE pub ERROR_VARIABLE err RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT pub MATCHES "^[0-9a-f]+$")
  message(FATAL_ERROR "velmora-release keygen failed: ${err}")
endif()
set(VELMORA_SETTINGS_CENTER "http://127.0.0.1:1")
set(VELMORA_SETTINGS_PUBKEY "${pub}")
set(VELMORA_SETTINGS_STAMP "20260101000000")
configure_file("${TEMPLATE}" "${OUT}/settings_old.cpp" @ONLY)
set(VELMORA_SETTINGS_STAMP "20270101000000")
configure_file("${TEMPLATE}" "${OUT}/settings_new.cpp" @ONLY)
