# bench-models: model-file hashing against openssl dgst and sha256sum, and the stamp-cache path.
find_package(OpenSSL REQUIRED)
add_executable(bench-models ${CMAKE_CURRENT_LIST_DIR}/models_bench.cpp)
zederez_warnings(bench-models)
target_link_libraries(bench-models PRIVATE zederez_models benchmark::benchmark OpenSSL::Crypto)
