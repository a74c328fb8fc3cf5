# Real programs talking to each other on loopback: devcloud, zederez and its relay (on its fixed
# ports).
find_package(nlohmann_json REQUIRED)
zederez_test(integration_pairing_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pairing_test.cpp ${CMAKE_CURRENT_LIST_DIR}/programs.cpp
  LIBS zederez_core zederez_test_support nlohmann_json::nlohmann_json
  LABEL e2e RELAY_PORTS)
target_compile_definitions(integration_pairing_test PRIVATE
  ZEDEREZ_BINARY="$<TARGET_FILE:zederez>" DEVCLOUD_BINARY="$<TARGET_FILE:devcloud>"
  RELAY_BINARY="$<TARGET_FILE:zederez-relay>")
add_dependencies(integration_pairing_test zederez devcloud zederez-relay)

# Long (about two minutes): a revoked credential across restarts of the supervised service.
zederez_test(integration_revoked_service_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/revoked_service_test.cpp ${CMAKE_CURRENT_LIST_DIR}/programs.cpp
  LIBS zederez_core zederez_test_support nlohmann_json::nlohmann_json
  LABEL long RELAY_PORTS PROPERTIES TIMEOUT 300)
target_compile_definitions(integration_revoked_service_test PRIVATE
  ZEDEREZ_BINARY="$<TARGET_FILE:zederez>" DEVCLOUD_BINARY="$<TARGET_FILE:devcloud>"
  RELAY_BINARY="$<TARGET_FILE:zederez-relay>")
add_dependencies(integration_revoked_service_test zederez devcloud zederez-relay)
