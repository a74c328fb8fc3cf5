find_package(OpenSSL REQUIRED)
zederez_test(link_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/cloud_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/pairing_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vault_test.cpp
  LIBS zederez_link zederez_test_support OpenSSL::Crypto)
target_include_directories(link_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_options(link_test PRIVATE -Wno-missing-field-initializers)
