# Linux layers of the platform: the systemd service manager, the process locale, the
# signal-ended context and the look-up of the video programs.
add_library(zederez_platform
  ${CMAKE_CURRENT_LIST_DIR}/linux/service_manager_systemd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/locale_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/signals_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_tools.cpp)
zederez_warnings(zederez_platform)
target_link_libraries(zederez_platform PUBLIC zederez_core)

# Desktop pieces: keep-awake through logind, modal alerts through zenity/kdialog, and the
# status-bar tray (an AppIndicator on GTK 3 when libayatana-appindicator3 is installed, headless
# otherwise).
add_library(zederez_power ${CMAKE_CURRENT_LIST_DIR}/linux/power_linux.cpp)
zederez_warnings(zederez_power)
target_link_libraries(zederez_power PUBLIC zederez_core)

add_library(zederez_alerts ${CMAKE_CURRENT_LIST_DIR}/linux/alerts_linux.cpp)
zederez_warnings(zederez_alerts)
target_link_libraries(zederez_alerts PUBLIC zederez_core)

pkg_check_modules(AYATANA QUIET IMPORTED_TARGET ayatana-appindicator3-0.1)
add_library(zederez_tray ${CMAKE_CURRENT_LIST_DIR}/linux/tray_headless.cpp)
zederez_warnings(zederez_tray)
target_link_libraries(zederez_tray PUBLIC zederez_core)
if(AYATANA_FOUND)
  target_sources(zederez_tray PRIVATE ${CMAKE_CURRENT_LIST_DIR}/linux/tray_appindicator.cpp)
  target_compile_definitions(zederez_tray PRIVATE ZEDEREZ_HAVE_APPINDICATOR)
  target_link_libraries(zederez_tray PRIVATE PkgConfig::AYATANA Threads::Threads)
  message(STATUS "Tray: AppIndicator (libayatana-appindicator3)")
else()
  message(STATUS "Tray: headless (libayatana-appindicator3-dev not installed)")
endif()
