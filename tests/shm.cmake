# The channel's protocol in both trees; the Windows tree also attaches to a
# segment made the way the client makes it.
vorrin_gtest(shm_test SOURCES shm_test.cpp LIBS vorrin_runtime_shm)
