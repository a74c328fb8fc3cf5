# The face detector's interpreter, buffers and workers, detection, pixelation and face-blurred
# context frames, against the shared test photo and reference head outputs.
zederez_test(faces_test
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/face_testdata.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/face_model_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/face_detect_test.cpp
  LIBS zederez_faces)
target_compile_definitions(faces_test PRIVATE
  ZEDEREZ_FACE_ASSETS_DIR="${ZEDEREZ_FACE_ASSETS}")
target_include_directories(faces_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
