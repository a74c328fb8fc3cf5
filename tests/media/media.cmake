# Camera media tests. Unit tests run anywhere; the camera-host tests put cameras on test hosts in
# network namespaces (they skip without root); the real-ffmpeg case, the camera hosts and the long
# scenario start real programs.
pkg_check_modules(TURBOJPEG_TEST REQUIRED IMPORTED_TARGET libturbojpeg)
find_package(OpenSSL REQUIRED)
zederez_test(media_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sources_test.cpp ${CMAKE_CURRENT_LIST_DIR}/digest_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/decode_test.cpp ${CMAKE_CURRENT_LIST_DIR}/local_camera_test.cpp
  LIBS zederez_media zederez_test_support PkgConfig::TURBOJPEG_TEST OpenSSL::Crypto
  E2E_CASES EditorFrame.TestPatternGivesOneBoundedJPEG)

# Cameras on test hosts (network namespaces; skipped without root).
zederez_test(media_camera_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_host_test.cpp ${CMAKE_CURRENT_LIST_DIR}/netns_test.cpp
  LIBS zederez_media zederez_test_support PkgConfig::TURBOJPEG_TEST
  LABEL e2e)
target_compile_definitions(media_camera_test PRIVATE FAKE_CAMERA_PATH="$<TARGET_FILE:fake-camera>"
  DIAL_PROBE_PATH="$<TARGET_FILE:dial-probe>")
add_dependencies(media_camera_test fake-camera dial-probe)

# The camera dialer as a program of its own, to be started inside a namespace.
add_executable(dial-probe ${CMAKE_CURRENT_LIST_DIR}/dial_probe.cpp)
zederez_warnings(dial-probe)
target_link_libraries(dial-probe PRIVATE zederez_media)

# Long scenario (about 45 s of real time): a camera outage and its return.
zederez_test(media_outage_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/outage_test.cpp
  LIBS zederez_media zederez_test_support
  LABEL long
  PROPERTIES TIMEOUT 180)
target_compile_definitions(media_outage_test PRIVATE FAKE_CAMERA_PATH="$<TARGET_FILE:fake-camera>")
add_dependencies(media_outage_test fake-camera)

# Frames over WebRTC against a webrtcbin peer on this machine.
pkg_check_modules(GST_WEBRTC_TEST REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-sdp-1.0
  gstreamer-webrtc-1.0 nice)
add_library(zederez_webrtc_peer STATIC ${CMAKE_CURRENT_LIST_DIR}/webrtc_peer.cpp)
zederez_warnings(zederez_webrtc_peer)
target_include_directories(zederez_webrtc_peer PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(zederez_webrtc_peer PUBLIC PkgConfig::GST_WEBRTC_TEST)
zederez_test(media_snapshot_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/snapshot_test.cpp
  LIBS zederez_snapshot zederez_webrtc_peer zederez_core)
