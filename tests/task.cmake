# The task module's launch command (Windows tree).
if(VORRIN_WINDOWS)
  vorrin_gtest(task_test SOURCES task_test.cpp LIBS vorrin_runner)
  target_link_libraries(task_test PRIVATE shell32)
endif()
