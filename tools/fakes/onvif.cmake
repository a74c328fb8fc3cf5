# fake-onvif: an ONVIF camera (WS-Discovery, device and media SOAP services) for tests and demos.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(FAKE_ONVIF_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
add_executable(fake-onvif ${CMAKE_CURRENT_LIST_DIR}/fake_onvif.cpp)
zederez_warnings(fake-onvif)
target_link_libraries(fake-onvif PRIVATE PkgConfig::FAKE_ONVIF_PUGIXML OpenSSL::Crypto
  nlohmann_json::nlohmann_json)
