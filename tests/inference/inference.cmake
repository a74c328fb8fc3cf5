# Tests of the Agent's model requests and preparation.
find_package(nlohmann_json REQUIRED)
zederez_test(inference_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/request_body_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/agent_hardware_test.cpp
  LIBS zederez_inference zederez_vision zederez_test_support nlohmann_json::nlohmann_json)

# The Agent against the installed runtime: local HTTPS server, fake model server, real processes.
find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBARCHIVE_INFERENCE_TEST REQUIRED IMPORTED_TARGET libarchive)
zederez_test(inference_runtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_runtime_test.cpp
  LIBS zederez_inference zederez_vision zederez_test_support PkgConfig::LIBARCHIVE_INFERENCE_TEST
    OpenSSL::Crypto nlohmann_json::nlohmann_json
  LABEL e2e PROPERTIES TIMEOUT 120)
target_include_directories(inference_runtime_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
add_dependencies(inference_runtime_test fake-llama-server)
target_compile_definitions(inference_runtime_test PRIVATE
  FAKE_LLAMA_SERVER="$<TARGET_FILE:fake-llama-server>")
