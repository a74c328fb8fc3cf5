# bench-relay: RTP fan-out through the real relay binary on loopback.
add_executable(bench-relay ${CMAKE_CURRENT_LIST_DIR}/relay_bench.cpp)
zederez_warnings(bench-relay)
target_include_directories(bench-relay PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../tests/relay)
target_link_libraries(bench-relay PRIVATE zederez_relay zederez_core zederez_test_support
  benchmark::benchmark Threads::Threads)
add_dependencies(bench-relay zederez-relay)
target_compile_definitions(bench-relay PRIVATE ZEDEREZ_RELAY_BIN="$<TARGET_FILE:zederez-relay>")
