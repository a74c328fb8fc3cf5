# The local model runtime: catalog, downloads, extraction, the runtime process and its queues,
# hardware detection.
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
add_library(zederez_models
  ${CMAKE_CURRENT_LIST_DIR}/local_models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_catalog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_extract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_resources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_models_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_queue.cpp)
zederez_warnings(zederez_models)
target_link_libraries(zederez_models PUBLIC zederez_core zederez_platform PRIVATE PkgConfig::LIBARCHIVE OpenSSL::Crypto nlohmann_json::nlohmann_json)
