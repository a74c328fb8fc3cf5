# The face detector's two assets for a checkout without the shared asset folder: the published
# network file is downloaded from its pinned address and checked by SHA-256, the project's own
# converter (tools/face-assets) is built and turns it into the two assets, and their SHA-256 are
# checked. Without network, one message says which file to put where.
#
# In a configure: include() this file and call
#   zederez_fetch_face_assets(<source dir> <work dir> <url> <result variable>)
# On its own (tests, or by hand):
#   cmake -DSOURCE_DIR=<checkout> -DWORK_DIR=<dir> [-DFACE_ONNX_URL=<url>] [-DFRESH=ON] \
#         -P cmake/face_assets_fetch.cmake

set(ZEDEREZ_FACE_ONNX_NAME face_detection_yunet_2023mar.onnx)
set(ZEDEREZ_FACE_ONNX_SHA256 8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4)
# OpenCV Zoo (MIT License) at the commit that added this version; the file is kept in Git LFS.
set(ZEDEREZ_FACE_ONNX_URL
  "https://media.githubusercontent.com/media/opencv/opencv_zoo/f12e12798e8314f7c074a6656816c048dcc95b7a/models/face_detection_yunet/face_detection_yunet_2023mar.onnx")
set(ZEDEREZ_FACE_GRAPH_SHA256 566d305815d1b1e77c322084439ba7b919669d71c9e00028fb36c534181b7f80)
set(ZEDEREZ_FACE_WEIGHTS_SHA256 8d7aad4a3a8d576f27cbd98c662832a3adb2ece5f78ba91f18ef575c6b7ed6d6)

# Fails the configure (FATAL_ERROR) unless `dir` holds both assets with their pinned SHA-256.
function(zederez_check_face_assets dir)
  foreach(asset graph weights)
    if(asset STREQUAL graph)
      set(file "${dir}/face-graph.json")
    else()
      set(file "${dir}/face-weights.bin")
    endif()
    string(TOUPPER "${asset}" upper)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "Face detector asset missing: ${file}")
    endif()
    file(SHA256 "${file}" sum)
    if(NOT sum STREQUAL ZEDEREZ_FACE_${upper}_SHA256)
      message(FATAL_ERROR "Face detector asset ${file} has SHA-256 ${sum}, expected "
        "${ZEDEREZ_FACE_${upper}_SHA256}. Rebuild it with the face-assets tool from the checked "
        "network file.")
    endif()
  endforeach()
endfunction()

function(zederez_fetch_face_assets source_dir work_dir url out_var)
  set(onnx "${work_dir}/${ZEDEREZ_FACE_ONNX_NAME}")
  set(sum "")
  if(EXISTS "${onnx}")
    file(SHA256 "${onnx}" sum)
  endif()
  if(NOT sum STREQUAL ZEDEREZ_FACE_ONNX_SHA256)
    file(MAKE_DIRECTORY "${work_dir}")
    message(STATUS "Face detector: downloading ${url}")
    file(DOWNLOAD "${url}" "${onnx}.part" STATUS status TLS_VERIFY ON TIMEOUT 300
      INACTIVITY_TIMEOUT 30)
    list(GET status 0 code)
    list(GET status 1 reason)
    set(sum "")
    if(code EQUAL 0)
      file(SHA256 "${onnx}.part" sum)
      if(NOT sum STREQUAL ZEDEREZ_FACE_ONNX_SHA256)
        set(reason "its SHA-256 is ${sum}")
      endif()
    endif()
    if(NOT sum STREQUAL ZEDEREZ_FACE_ONNX_SHA256)
      file(REMOVE "${onnx}.part")
      message(FATAL_ERROR
        "The face detector's network file could not be downloaded from\n  ${url}\n(${reason}).\n"
        "Put ${ZEDEREZ_FACE_ONNX_NAME} (232,589 bytes, SHA-256 ${ZEDEREZ_FACE_ONNX_SHA256}) at\n"
        "  ${onnx}\nand configure again, or set ZEDEREZ_FACE_ASSETS to a folder holding "
        "face-graph.json and face-weights.bin (see tools/face-assets/README.md).")
    endif()
    file(RENAME "${onnx}.part" "${onnx}")
  endif()

  # The converter builds on its own (the whole tree needs the assets before it configures).
  set(tool_build "${work_dir}/converter")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${source_dir}/tools/face-assets" -B "${tool_build}"
            -DCMAKE_BUILD_TYPE=RelWithDebInfo
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    execute_process(COMMAND "${CMAKE_COMMAND}" --build "${tool_build}" --target face-assets
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "Building the face-assets converter failed:\n${out}")
  endif()
  execute_process(COMMAND "${tool_build}/bin/face-assets" "${onnx}" "${work_dir}/assets"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The face-assets converter failed:\n${out}")
  endif()
  zederez_check_face_assets("${work_dir}/assets")
  set(${out_var} "${work_dir}/assets" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED SOURCE_DIR OR NOT DEFINED WORK_DIR)
    message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=... -DWORK_DIR=... [-DFACE_ONNX_URL=...] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  if(FRESH)  # start from nothing, as a new clone would
    file(REMOVE_RECURSE "${WORK_DIR}")
  endif()
  if(NOT DEFINED FACE_ONNX_URL)
    set(FACE_ONNX_URL "${ZEDEREZ_FACE_ONNX_URL}")
  endif()
  zederez_fetch_face_assets("${SOURCE_DIR}" "${WORK_DIR}" "${FACE_ONNX_URL}" made)
  message(STATUS "Face detector assets: ${made}")
endif()
