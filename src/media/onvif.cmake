# ONVIF profiles over SOAP and WS-Discovery of ONVIF cameras.
find_package(OpenSSL REQUIRED)
pkg_check_modules(ONVIF_PUGIXML REQUIRED IMPORTED_TARGET pugixml)
add_library(zederez_onvif
  ${CMAKE_CURRENT_LIST_DIR}/onvif.cpp
  ${CMAKE_CURRENT_LIST_DIR}/onvif_xml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/discovery.cpp)
zederez_warnings(zederez_onvif)
target_link_libraries(zederez_onvif PUBLIC zederez_media zederez_core
  PRIVATE zederez_relay_control zederez_diagnostics PkgConfig::ONVIF_PUGIXML OpenSSL::Crypto)
