# The command runner and the command handlers.
find_package(nlohmann_json REQUIRED)
zederez_test(commands_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/command_runner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  LIBS zederez_commands zederez_devcloud zederez_test_support nlohmann_json::nlohmann_json)
target_include_directories(commands_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
