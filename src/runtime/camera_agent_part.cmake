# The run loop's camera agent and the chat worker's sync record.
add_library(zederez_camera_agent_part ${CMAKE_CURRENT_SOURCE_DIR}/camera_agent_part.cpp)
zederez_warnings(zederez_camera_agent_part)
target_link_libraries(zederez_camera_agent_part
  PUBLIC zederez_agent zederez_commands zederez_link zederez_core
  PRIVATE zederez_inference zederez_models)
