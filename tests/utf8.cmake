vorrin_gtest(utf8_test SOURCES utf8_test.cpp LIBS vorrin_support)
