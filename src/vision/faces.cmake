# The embedded face detector (its network and interpreter), face blurring, and the two network
# assets built into the program from a folder outside the repository.
set(ZEDEREZ_FACE_ASSETS "${CMAKE_SOURCE_DIR}/../shared/models/face" CACHE PATH
  "Folder holding face-graph.json and face-weights.bin (made by the face-assets tool)")
set(ZEDEREZ_FACE_ONNX_DOWNLOAD "" CACHE STRING
  "Address of the face detector's network file when the assets must be made (empty: the pinned one)")
include(${CMAKE_SOURCE_DIR}/cmake/face_assets_fetch.cmake)

# Without the folder (a user's clone), the assets are made in the build tree from the published
# network file, downloaded once from its pinned address.
set(_face_dir "${ZEDEREZ_FACE_ASSETS}")
if(NOT EXISTS "${_face_dir}/face-graph.json" OR NOT EXISTS "${_face_dir}/face-weights.bin")
  set(_face_url "${ZEDEREZ_FACE_ONNX_DOWNLOAD}")
  if(_face_url STREQUAL "")
    set(_face_url "${ZEDEREZ_FACE_ONNX_URL}")
  endif()
  message(STATUS "Face detector assets not in ${_face_dir}: making them from the network file")
  zederez_fetch_face_assets("${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/face-assets" "${_face_url}"
    _face_dir)
endif()
zederez_check_face_assets("${_face_dir}")
set(_face_graph "${_face_dir}/face-graph.json")
set(_face_weights "${_face_dir}/face-weights.bin")
if("${_face_graph}${_face_weights}" MATCHES "[\"\\\\\n]")
  message(FATAL_ERROR "Face detector asset path must not hold quotes or backslashes: ${_face_dir}")
endif()

# A changed asset re-runs the configure step, and with it the check above.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_face_graph}" "${_face_weights}")

set(_face_assets_cpp "${CMAKE_CURRENT_BINARY_DIR}/face_assets.cpp")
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/face_assets.cpp.in ${_face_assets_cpp} @ONLY)
set_source_files_properties(${_face_assets_cpp} PROPERTIES OBJECT_DEPENDS
  "${_face_graph};${_face_weights}")

add_library(zederez_faces
  ${CMAKE_CURRENT_SOURCE_DIR}/face_pool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/face_graph.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/face_kernels.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/face_model.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/face_buffers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/face_detect.cpp
  ${_face_assets_cpp})
zederez_warnings(zederez_faces)
target_compile_options(zederez_faces PRIVATE -O3)
target_link_libraries(zederez_faces PUBLIC zederez_vision Threads::Threads)
