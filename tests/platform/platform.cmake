# The Linux platform layers: systemd service manager, locale, signal-ended contexts, video tools.
zederez_test(platform_service_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/locale_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_manager_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signals_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_tools_test.cpp
  LIBS zederez_platform zederez_test_support)
