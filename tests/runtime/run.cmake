pkg_check_modules(TURBOJPEG_TEST REQUIRED IMPORTED_TARGET libturbojpeg)
zederez_test(run_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_test.cpp ${CMAKE_CURRENT_LIST_DIR}/device_camera_test.cpp
  LIBS zederez_run zederez_media_part zederez_test_support PkgConfig::TURBOJPEG_TEST)
target_include_directories(run_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_options(run_test PRIVATE -Wno-missing-field-initializers)

# One attempt with the real parts, the media relay on its fixed ports.
zederez_test(run_zederez_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_zederez_test.cpp
  LIBS zederez_main zederez_test_support
  LABEL e2e RELAY_PORTS)
target_compile_definitions(run_zederez_test PRIVATE RELAY_BINARY="$<TARGET_FILE:zederez-relay>")
add_dependencies(run_zederez_test zederez-relay)

zederez_test(agent_part_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_part_test.cpp
  LIBS zederez_agent_part zederez_test_support)

zederez_test(camera_agent_part_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_agent_part_test.cpp
  LIBS zederez_camera_agent_part zederez_test_support)
