# The entry point's pieces: command line, modes, configuration file, supervision and the
# service-callback object.
add_library(zederez_runtime
  ${CMAKE_CURRENT_LIST_DIR}/command_line.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dotenv.cpp
  ${CMAKE_CURRENT_LIST_DIR}/modes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervise.cpp)
zederez_warnings(zederez_runtime)
target_link_libraries(zederez_runtime PUBLIC zederez_diagnostics zederez_platform zederez_core)
