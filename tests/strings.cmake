vorrin_gtest(strings_test SOURCES strings_test.cpp LIBS vorrin_support)
