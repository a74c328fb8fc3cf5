# The run loop's media manager over the streams and the relay.
add_library(zederez_media_part ${CMAKE_CURRENT_SOURCE_DIR}/media_part.cpp)
zederez_warnings(zederez_media_part)
target_link_libraries(zederez_media_part PUBLIC zederez_commands zederez_relay_control zederez_media
  zederez_snapshot zederez_link zederez_core)
