vorrin_gtest(format_test SOURCES format_test.cpp LIBS vorrin_support)
