# Agent inference: the one model call, its request kinds, the instruction catalogue, and the
# preparation of the local Agent with its hardware mode.
find_package(nlohmann_json REQUIRED)
add_library(zederez_inference
  ${CMAKE_CURRENT_LIST_DIR}/instructions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/camera_agent_model.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agent_hardware.cpp)
zederez_warnings(zederez_inference)
# link: only the sync record of the hardware report; vision: the probe picture's JPEG.
target_link_libraries(zederez_inference PUBLIC zederez_core zederez_models zederez_link
  PRIVATE zederez_vision nlohmann_json::nlohmann_json)
