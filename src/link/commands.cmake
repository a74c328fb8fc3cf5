# The command runner and the handlers of the workspace's commands.
find_package(nlohmann_json REQUIRED)
add_library(zederez_commands
  ${CMAKE_CURRENT_LIST_DIR}/command_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp)
zederez_warnings(zederez_commands)
target_link_libraries(zederez_commands
  PUBLIC zederez_link zederez_media zederez_onvif zederez_diagnostics zederez_core
  PRIVATE nlohmann_json::nlohmann_json)
