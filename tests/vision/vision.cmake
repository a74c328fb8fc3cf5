pkg_check_modules(TURBOJPEG_TEST REQUIRED IMPORTED_TARGET libturbojpeg)
zederez_test(vision_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/alloc_counter.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/frames.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/image_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/camera_context_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/motion_filter_test.cpp
  LIBS zederez_vision zederez_test_support PkgConfig::TURBOJPEG_TEST)
target_include_directories(vision_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
