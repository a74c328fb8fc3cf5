# Camera media: sources and their safety rules, MJPEG with digest authentication, decoding and
# the frame store.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
add_library(zederez_media
  ${CMAKE_CURRENT_SOURCE_DIR}/input_source.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/input_network.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mjpeg.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/observation_settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/media_decode.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/media.cpp)
zederez_warnings(zederez_media)
target_link_libraries(zederez_media PUBLIC zederez_core zederez_diagnostics
  PRIVATE OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)
