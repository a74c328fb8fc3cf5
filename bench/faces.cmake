# Face detection per frame and the interpreter against OpenCV's DNN module on the same network
# (the comparison is built only when OpenCV is installed: scripts/setup-deps --bench).
add_executable(bench-faces ${CMAKE_CURRENT_SOURCE_DIR}/faces_bench.cpp)
zederez_warnings(bench-faces)
target_link_libraries(bench-faces PRIVATE zederez_faces benchmark::benchmark)
target_compile_definitions(bench-faces PRIVATE
  ZEDEREZ_FACE_ASSETS_DIR="${ZEDEREZ_FACE_ASSETS}")
find_package(OpenCV QUIET COMPONENTS core dnn)
if(OpenCV_FOUND)
  target_compile_definitions(bench-faces PRIVATE ZEDEREZ_BENCH_OPENCV=1)
  target_include_directories(bench-faces SYSTEM PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(bench-faces PRIVATE ${OpenCV_LIBS})
else()
  message(STATUS "OpenCV not found: bench-faces runs without the DNN comparison")
endif()
