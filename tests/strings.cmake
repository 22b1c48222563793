vorrin_gtest(strings_test SOURCES strings_test.cpp LIBS vorrin_support)
if(VORRIN_WINDOWS)
  # CommandLineToArgvW: the system's parser checks the quoting.
  target_link_libraries(strings_test PRIVATE shell32)
endif()
