# Linux layers of the platform: the systemd service manager, the process locale and the
# signal-ended context.
add_library(zederez_platform
  ${CMAKE_CURRENT_LIST_DIR}/linux/service_manager_systemd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/locale_linux.cpp
  ${CMAKE_CURRENT_LIST_DIR}/linux/signals_linux.cpp)
zederez_warnings(zederez_platform)
target_link_libraries(zederez_platform PUBLIC zederez_core)
