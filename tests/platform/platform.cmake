# The Linux platform layers: systemd service manager, locale, signal-ended contexts, video tools.
zederez_test(platform_service_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/locale_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_manager_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signals_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_tools_test.cpp
  LIBS zederez_platform zederez_test_support)

# Prints the process locale, for the locale test to start with environments of its own.
add_executable(locale-probe ${CMAKE_CURRENT_LIST_DIR}/locale_probe.cpp)
zederez_warnings(locale-probe)
target_link_libraries(locale-probe PRIVATE zederez_platform)
target_compile_definitions(platform_service_test PRIVATE LOCALE_PROBE_PATH="$<TARGET_FILE:locale-probe>")
add_dependencies(platform_service_test locale-probe)
