# The media relay: start and supervision of the relay process, its configuration and the client
# of its control API.
find_package(OpenSSL REQUIRED)
add_library(zederez_relay_control ${CMAKE_CURRENT_SOURCE_DIR}/relay_control.cpp)
zederez_warnings(zederez_relay_control)
target_link_libraries(zederez_relay_control PUBLIC zederez_media zederez_diagnostics zederez_core
  PRIVATE OpenSSL::Crypto)
