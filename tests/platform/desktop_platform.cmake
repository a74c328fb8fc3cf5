# The desktop's platform layers: keep-awake and the dialogs.
zederez_test(platform_desktop_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/desktop_platform_test.cpp
  LIBS zederez_power zederez_alerts zederez_test_support)
