# bench-media: the JPEG splitter and the per-frame store path.
pkg_check_modules(TURBOJPEG_BENCH REQUIRED IMPORTED_TARGET libturbojpeg)
add_executable(bench-media ${CMAKE_CURRENT_LIST_DIR}/media_bench.cpp)
zederez_warnings(bench-media)
target_link_libraries(bench-media PRIVATE zederez_media benchmark::benchmark PkgConfig::TURBOJPEG_BENCH)
