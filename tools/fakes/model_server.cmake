# fake-llama-server: the tests' stand-in for the local model server.
find_package(Boost REQUIRED)
find_package(nlohmann_json REQUIRED)
add_executable(fake-llama-server ${CMAKE_CURRENT_LIST_DIR}/fake_llama_server.cpp)
zederez_warnings(fake-llama-server)
target_link_libraries(fake-llama-server PRIVATE Boost::headers nlohmann_json::nlohmann_json Threads::Threads)
# Beast's parser trips GCC's maybe-uninitialized analysis in sanitizer builds (a false positive
# inside boost::optional).
target_compile_options(fake-llama-server PRIVATE -Wno-maybe-uninitialized)
