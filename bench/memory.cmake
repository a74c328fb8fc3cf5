# bench-memory: agent memory load/change/save and journal read/rank beside read + open + parse.
find_package(nlohmann_json REQUIRED)
add_executable(bench-memory ${CMAKE_CURRENT_LIST_DIR}/memory_bench.cpp)
zederez_warnings(bench-memory)
target_link_libraries(bench-memory PRIVATE zederez_memory benchmark::benchmark
  nlohmann_json::nlohmann_json)
