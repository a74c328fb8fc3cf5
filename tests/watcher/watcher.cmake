zederez_test(watcher_background_test
  SOURCES
    ${CMAKE_SOURCE_DIR}/tests/vision/alloc_counter.cpp
    ${CMAKE_SOURCE_DIR}/tests/vision/frames.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/background_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/quality_test.cpp
  LIBS zederez_watcher zederez_vision)
target_include_directories(watcher_background_test PRIVATE ${CMAKE_SOURCE_DIR}/tests/vision)
