# Context frames against a plain decode + encode; motion filter and background model per frame.
pkg_check_modules(TURBOJPEG_BENCH REQUIRED IMPORTED_TARGET libturbojpeg)
add_executable(bench-vision ${CMAKE_CURRENT_SOURCE_DIR}/vision_bench.cpp)
zederez_warnings(bench-vision)
target_link_libraries(bench-vision PRIVATE zederez_watcher zederez_vision benchmark::benchmark
  PkgConfig::TURBOJPEG_BENCH)
