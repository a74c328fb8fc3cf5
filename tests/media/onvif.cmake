# ONVIF and WS-Discovery tests. The SOAP tests talk to servers on test hosts (the destination guard
# refuses loopback) and the discovery tests run the prober inside network namespaces; both skip
# without root.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
zederez_test(onvif_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/onvif_units_test.cpp ${CMAKE_CURRENT_LIST_DIR}/onvif_soap_test.cpp
  LIBS zederez_onvif zederez_test_support OpenSSL::Crypto nlohmann_json::nlohmann_json
  LABEL e2e)
target_compile_definitions(onvif_test PRIVATE FAKE_ONVIF_PATH="$<TARGET_FILE:fake-onvif>")
add_dependencies(onvif_test fake-onvif)

# The prober as a program of its own, to be started inside a namespace.
add_executable(onvif-probe ${CMAKE_CURRENT_LIST_DIR}/onvif_probe.cpp)
zederez_warnings(onvif-probe)
target_link_libraries(onvif-probe PRIVATE zederez_onvif nlohmann_json::nlohmann_json)

zederez_test(onvif_discovery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/onvif_discovery_test.cpp
  LIBS zederez_onvif zederez_test_support nlohmann_json::nlohmann_json
  LABEL e2e)
target_compile_definitions(onvif_discovery_test PRIVATE
  FAKE_ONVIF_PATH="$<TARGET_FILE:fake-onvif>" ONVIF_PROBE_PATH="$<TARGET_FILE:onvif-probe>")
add_dependencies(onvif_discovery_test fake-onvif onvif-probe)
