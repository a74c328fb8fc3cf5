zederez_test(keystore_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keystore_test.cpp
  LIBS zederez_keystore zederez_test_support)
