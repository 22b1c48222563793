vorrin_gtest(log_test SOURCES log_test.cpp LIBS vorrin_support)
