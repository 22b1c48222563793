# The client-alive rule in-process (Windows tree: the open errors are the
# system's codes).
if(VORRIN_WINDOWS)
  vorrin_gtest(client_watch_test SOURCES client_watch_test.cpp LIBS vorrin_runtime)
endif()
