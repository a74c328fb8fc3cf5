# The Watcher's per-frame measurements: background model and frame quality.
add_library(zederez_watcher
  ${CMAKE_CURRENT_SOURCE_DIR}/background.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/quality.cpp)
zederez_warnings(zederez_watcher)
target_link_libraries(zederez_watcher PUBLIC zederez_vision zederez_core)
