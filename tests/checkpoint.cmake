vorrin_gtest(checkpoint_test SOURCES checkpoint_test.cpp LIBS vorrin_jobfile)
