# Camera media: sources and their safety rules, MJPEG with digest authentication, decoding and
# the frame store, capture devices attached to this computer.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
add_library(zederez_media
  ${CMAKE_CURRENT_SOURCE_DIR}/input_source.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/input_network.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mjpeg.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/observation_settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/media_decode.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/media.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/local_camera.cpp)
zederez_warnings(zederez_media)
target_link_libraries(zederez_media PUBLIC zederez_core zederez_diagnostics zederez_platform
  PRIVATE OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)
