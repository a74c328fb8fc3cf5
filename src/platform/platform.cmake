# Linux layers of the platform: the systemd service manager, the process locale, the
# signal-ended context and the look-up of the video programs.
add_library(zederez_platform
  ${CMAKE_CURRENT_LIST_DIR}/linux/service_manager_systemd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/locale_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/signals_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_tools.cpp)
zederez_warnings(zederez_platform)
target_link_libraries(zederez_platform PUBLIC zederez_core)
