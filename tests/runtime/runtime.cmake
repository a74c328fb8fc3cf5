# Command line, modes, configuration file, supervision, the service-callback object.
zederez_test(runtime_entry_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/command_line_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dotenv_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/supervise_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/modes_test.cpp
  LIBS zederez_runtime zederez_models zederez_test_support)

# The built executable, run as a user would.
zederez_test(runtime_executable_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zederez_executable_test.cpp
  LIBS zederez_core zederez_test_support
  LABEL e2e)
target_compile_definitions(runtime_executable_test PRIVATE ZEDEREZ_BINARY="$<TARGET_FILE:zederez>")
add_dependencies(runtime_executable_test zederez)
