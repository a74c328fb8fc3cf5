# The run loop: one attempt at being a working Zederez. run_zederez.cpp is the composition root
# that plugs in the subsystems this build has.
add_library(zederez_run ${CMAKE_CURRENT_SOURCE_DIR}/run.cpp ${CMAKE_CURRENT_SOURCE_DIR}/run_zederez.cpp)
zederez_warnings(zederez_run)
target_link_libraries(zederez_run PUBLIC zederez_link zederez_runtime zederez_diagnostics
  zederez_platform zederez_core zederez_vision)
target_link_libraries(zederez_run PUBLIC zederez_media_part)
target_link_libraries(zederez_run PUBLIC zederez_commands)
