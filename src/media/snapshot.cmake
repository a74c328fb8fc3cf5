# Frames over WebRTC: the answerer of the context editor's data channel (GStreamer webrtcbin,
# whose headers stay inside this one unit).
pkg_check_modules(GST_WEBRTC REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-sdp-1.0
  gstreamer-webrtc-1.0)
find_package(nlohmann_json REQUIRED)
add_library(zederez_snapshot ${CMAKE_CURRENT_SOURCE_DIR}/snapshot.cpp)
zederez_warnings(zederez_snapshot)
target_link_libraries(zederez_snapshot PUBLIC zederez_core
  PRIVATE PkgConfig::GST_WEBRTC nlohmann_json::nlohmann_json Threads::Threads)
