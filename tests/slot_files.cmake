vorrin_gtest(slot_files_test SOURCES slot_files_test.cpp LIBS vorrin_support)
