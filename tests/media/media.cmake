# Camera media tests. Unit tests run anywhere; the camera-host tests put cameras on test hosts in
# network namespaces (they skip without root); one scenario test is long and labelled so.
pkg_check_modules(TURBOJPEG_TEST REQUIRED IMPORTED_TARGET libturbojpeg)
find_package(OpenSSL REQUIRED)
zederez_test(media_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sources_test.cpp ${CMAKE_CURRENT_LIST_DIR}/digest_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp
  LIBS zederez_media zederez_test_support PkgConfig::TURBOJPEG_TEST OpenSSL::Crypto)
