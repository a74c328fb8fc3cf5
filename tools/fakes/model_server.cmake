# fake-llama-server: the tests' stand-in for the local model server and the Agent's test double.
find_package(Boost REQUIRED)
find_package(nlohmann_json REQUIRED)
add_executable(fake-llama-server ${CMAKE_CURRENT_LIST_DIR}/fake_llama_server.cpp)
zederez_warnings(fake-llama-server)
# inference: the request kinds' instruction texts; vision: decoding the pictures it is shown.
target_link_libraries(fake-llama-server PRIVATE zederez_inference zederez_vision zederez_core
  Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
# Beast's parser trips GCC's maybe-uninitialized analysis in sanitizer builds (a false positive
# inside boost::optional).
target_compile_options(fake-llama-server PRIVATE -Wno-maybe-uninitialized)
