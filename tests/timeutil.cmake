vorrin_gtest(timeutil_test SOURCES timeutil_test.cpp LIBS vorrin_support)
