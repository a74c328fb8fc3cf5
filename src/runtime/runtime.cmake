# The entry point's pieces: command line, modes, configuration file, supervision and the
# service-callback object.
add_library(zederez_runtime
  ${CMAKE_CURRENT_SOURCE_DIR}/command_line.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dotenv.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/flag_env.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/modes.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/program.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/supervise.cpp)
zederez_warnings(zederez_runtime)
target_link_libraries(zederez_runtime PUBLIC zederez_diagnostics zederez_platform zederez_core)
