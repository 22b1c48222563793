vorrin_gtest(shm_test SOURCES shm_test.cpp LIBS vorrin_runtime_shm)
