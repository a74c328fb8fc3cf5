# Commands end to end: devcloud, zederez (with the relay) and a fake camera on a test host.
find_package(nlohmann_json REQUIRED)
zederez_test(integration_commands_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp ${CMAKE_CURRENT_LIST_DIR}/programs.cpp
  LIBS zederez_link zederez_keystore zederez_core zederez_test_support nlohmann_json::nlohmann_json
  LABEL e2e RELAY_PORTS
  PROPERTIES TIMEOUT 240)
target_include_directories(integration_commands_test PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(integration_commands_test PRIVATE
  ZEDEREZ_BINARY="$<TARGET_FILE:zederez>" DEVCLOUD_BINARY="$<TARGET_FILE:devcloud>"
  RELAY_BINARY="$<TARGET_FILE:zederez-relay>" FAKE_CAMERA_PATH="$<TARGET_FILE:fake-camera>"
  FAKE_ONVIF_PATH="$<TARGET_FILE:fake-onvif>")
add_dependencies(integration_commands_test zederez devcloud zederez-relay fake-camera fake-onvif)
