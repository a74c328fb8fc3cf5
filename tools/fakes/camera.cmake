# fake-camera: a multipart MJPEG camera (HTTP or HTTPS, Basic or Digest) for tests and demos.
find_package(Boost REQUIRED)
find_package(OpenSSL REQUIRED)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
add_executable(fake-camera ${CMAKE_CURRENT_LIST_DIR}/fake_camera.cpp)
zederez_warnings(fake-camera)
target_link_libraries(fake-camera PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto
  PkgConfig::TURBOJPEG Threads::Threads)
