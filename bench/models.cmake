# bench-models: model-file hashing against sha256sum, and the stamp-cache path.
add_executable(bench-models ${CMAKE_CURRENT_LIST_DIR}/models_bench.cpp)
zederez_warnings(bench-models)
target_link_libraries(bench-models PRIVATE zederez_models benchmark::benchmark)
