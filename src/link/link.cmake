# The workspace link: client and clock offset, vault and protected files, pairing, sync records.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
add_library(zederez_link
  ${CMAKE_CURRENT_SOURCE_DIR}/clock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cloud.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pairing.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/protected_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/records.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/source_configuration.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/vault.cpp)
zederez_warnings(zederez_link)
target_link_libraries(zederez_link
  PUBLIC zederez_core zederez_diagnostics zederez_keystore nlohmann_json::nlohmann_json
  PRIVATE OpenSSL::Crypto)
