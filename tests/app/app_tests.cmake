# App against real peers on loopback: the reference center and nodes (driving
# velmora-gui --stdio), and a scripted center for answers the real one never gives.
add_executable(velmora_app_loopback_tests app/fake_center_test.cpp app/app_center_test.cpp
  support/gui_driver.cpp)
target_include_directories(velmora_app_loopback_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
find_package(PkgConfig REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
target_link_libraries(velmora_app_loopback_tests PRIVATE velmora_app velmora_test_support
  PkgConfig::HTTPLIB GTest::gtest_main)
target_compile_definitions(velmora_app_loopback_tests PRIVATE
  VELMORA_GUI_BIN="$<TARGET_FILE:velmora-gui>" VELMORA_CLI_BIN="$<TARGET_FILE:velmora-cli>")
add_dependencies(velmora_app_loopback_tests velmora-gui velmora-cli velmora-center)
gtest_discover_tests(velmora_app_loopback_tests PROPERTIES LABELS loopback TIMEOUT 180
  DISCOVERY_TIMEOUT 30)

if(VELMORA_EXTRAS)
  # One run end to end through a kernel shaper in the namespace lab (root; skips without).
  add_executable(velmora_app_lab_tests app/app_lab_test.cpp)
  target_link_libraries(velmora_app_lab_tests PRIVATE velmora_lab_support velmora_test_support
    nlohmann_json::nlohmann_json GTest::gtest_main)
  add_dependencies(velmora_app_lab_tests velmora-center velmora-cli velmora-node)
  gtest_discover_tests(velmora_app_lab_tests PROPERTIES LABELS lab TIMEOUT 300 RUN_SERIAL TRUE
    DISCOVERY_TIMEOUT 30)
endif()
