vorrin_gtest(regexp_test SOURCES regexp_test.cpp LIBS vorrin_support)
