# The run loop: one attempt at being a working Zederez.
add_library(zederez_run ${CMAKE_CURRENT_SOURCE_DIR}/run.cpp)
zederez_warnings(zederez_run)
target_link_libraries(zederez_run PUBLIC zederez_link zederez_runtime zederez_diagnostics
  zederez_platform zederez_core zederez_vision)
target_link_libraries(zederez_run PUBLIC zederez_commands)

# The composition root: the parts this build has, for the entry point and the run loop.
add_library(zederez_main ${CMAKE_CURRENT_SOURCE_DIR}/zederez.cpp)
zederez_warnings(zederez_main)
target_link_libraries(zederez_main PUBLIC zederez_run zederez_runtime
  PRIVATE zederez_media_part zederez_agent_part zederez_camera_agent_part zederez_commands
  zederez_models zederez_faces zederez_vision zederez_platform zederez_link zederez_desktop_linux)
