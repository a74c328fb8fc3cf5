# Images and JPEG coding, camera context and context frames, the face-blurring seam, the motion
# filter.
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
find_package(nlohmann_json REQUIRED)
add_library(zederez_vision
  ${CMAKE_CURRENT_SOURCE_DIR}/image.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/camera_context.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/face_blurring.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/motion_filter.cpp)
zederez_warnings(zederez_vision)
target_link_libraries(zederez_vision PUBLIC zederez_core nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::TURBOJPEG)
