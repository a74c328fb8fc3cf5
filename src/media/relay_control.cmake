# The media relay: start and supervision of the relay process, its configuration and the client
# of its control API; live views through its WHEP endpoint.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
add_library(zederez_relay_control ${CMAKE_CURRENT_SOURCE_DIR}/relay_control.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/live_view.cpp)
zederez_warnings(zederez_relay_control)
target_link_libraries(zederez_relay_control PUBLIC zederez_media zederez_diagnostics zederez_core
  PRIVATE OpenSSL::Crypto nlohmann_json::nlohmann_json)
