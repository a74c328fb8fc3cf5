zederez_test(run_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/run_test.cpp
  LIBS zederez_run zederez_test_support)
target_include_directories(run_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_compile_options(run_test PRIVATE -Wno-missing-field-initializers)
