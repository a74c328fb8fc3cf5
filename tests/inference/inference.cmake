# Tests of the Agent's model requests and preparation.
find_package(nlohmann_json REQUIRED)
zederez_test(inference_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/request_body_test.cpp
  LIBS zederez_inference nlohmann_json::nlohmann_json
  PROPERTIES LABELS unit)
