# The run loop's hardware report and download progress from the Agent's local runtime.
add_library(zederez_agent_part ${CMAKE_CURRENT_SOURCE_DIR}/agent_part.cpp)
zederez_warnings(zederez_agent_part)
target_link_libraries(zederez_agent_part PUBLIC zederez_run zederez_inference zederez_models
  zederez_link zederez_core)
