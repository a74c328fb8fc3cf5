# Tests of the local model runtime.
find_package(OpenSSL REQUIRED)
pkg_check_modules(LIBARCHIVE_TEST REQUIRED IMPORTED_TARGET libarchive)
zederez_test(models_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/local_models_files_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/local_models_test.cpp
  LIBS zederez_models zederez_test_support PkgConfig::LIBARCHIVE_TEST OpenSSL::Crypto)
target_include_directories(models_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)

# The installed runtime end to end: local HTTPS server, fake model server, real processes.
zederez_test(models_runtime_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/local_runtime_test.cpp
  LIBS zederez_models zederez_test_support PkgConfig::LIBARCHIVE_TEST OpenSSL::Crypto
  LABEL e2e
  PROPERTIES TIMEOUT 120)
target_include_directories(models_runtime_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
# A process that holds a running local model until it is killed.
add_executable(model-holder ${CMAKE_CURRENT_LIST_DIR}/model_holder.cpp)
zederez_warnings(model-holder)
target_link_libraries(model-holder PRIVATE zederez_models)
add_dependencies(models_runtime_test fake-llama-server model-holder)
target_compile_definitions(models_runtime_test PRIVATE
  FAKE_LLAMA_SERVER="$<TARGET_FILE:fake-llama-server>" MODEL_HOLDER="$<TARGET_FILE:model-holder>")
