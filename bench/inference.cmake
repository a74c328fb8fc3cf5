# bench-inference: request bodies with frames against a copy floor; answer reading against a
# plain JSON parse.
find_package(nlohmann_json REQUIRED)
add_executable(bench-inference ${CMAKE_CURRENT_LIST_DIR}/inference_bench.cpp)
zederez_warnings(bench-inference)
target_link_libraries(bench-inference PRIVATE zederez_inference nlohmann_json::nlohmann_json
  benchmark::benchmark)
