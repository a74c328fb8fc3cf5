# The embedded face detector (its network and interpreter), face blurring, and the two network
# assets built into the program from a folder outside the repository.
set(ZEDEREZ_FACE_ASSETS "${CMAKE_SOURCE_DIR}/../shared/models/face" CACHE PATH
  "Folder holding face-graph.json and face-weights.bin (made by the face-assets tool)")

set(_face_graph "${ZEDEREZ_FACE_ASSETS}/face-graph.json")
set(_face_weights "${ZEDEREZ_FACE_ASSETS}/face-weights.bin")
set(_face_graph_sha256 566d305815d1b1e77c322084439ba7b919669d71c9e00028fb36c534181b7f80)
set(_face_weights_sha256 8d7aad4a3a8d576f27cbd98c662832a3adb2ece5f78ba91f18ef575c6b7ed6d6)
foreach(_asset graph weights)
  set(_file "${_face_${_asset}}")
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "Face detector asset missing: ${_file}\n"
      "Set ZEDEREZ_FACE_ASSETS to the folder holding face-graph.json and face-weights.bin, or make "
      "them with the face-assets tool (see tools/face-assets/README.md).")
  endif()
  file(SHA256 "${_file}" _sum)
  if(NOT _sum STREQUAL _face_${_asset}_sha256)
    message(FATAL_ERROR "Face detector asset ${_file} has SHA-256 ${_sum}, expected "
      "${_face_${_asset}_sha256}. Rebuild it with the face-assets tool from the checked ONNX file.")
  endif()
  if(_file MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "Face detector asset path must not hold quotes or backslashes: ${_file}")
  endif()
endforeach()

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
