# The relay side of the media manager against a stand-in relay program and a test API server.
pkg_check_modules(TURBOJPEG_RELAY_TEST REQUIRED IMPORTED_TARGET libturbojpeg)
find_package(OpenSSL REQUIRED)
zederez_test(media_relay_control_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_control_test.cpp
  LIBS zederez_relay_control zederez_test_support PkgConfig::TURBOJPEG_RELAY_TEST OpenSSL::Crypto)

# The run loop's media manager over the streams (no relay; capture-device sources).
zederez_test(media_part_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/media_part_test.cpp
  LIBS zederez_media_part zederez_test_support PkgConfig::TURBOJPEG_RELAY_TEST)

# The fixed relay ports themselves.
zederez_test(media_relay_ports_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_ports_test.cpp
  LIBS zederez_relay_control zederez_test_support
  RELAY_PORTS)

# Live views through a WHEP endpoint (a test server on loopback).
zederez_test(media_live_view_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/live_view_test.cpp
  LIBS zederez_relay_control zederez_test_support)
