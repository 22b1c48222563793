# Process-tree control against real trees of vorrin_fixture under Wine.
if(VORRIN_WINDOWS)
  vorrin_gtest(processes_test SOURCES processes_test.cpp LIBS vorrin_support TIMEOUT 90)
  add_dependencies(processes_test vorrin_fixture)
endif()
