# The sealing-key store (one key file per service in a private directory).
add_library(zederez_keystore ${CMAKE_CURRENT_SOURCE_DIR}/keystore.cpp)
zederez_warnings(zederez_keystore)
target_link_libraries(zederez_keystore PUBLIC zederez_core)
