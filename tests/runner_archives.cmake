# The runner's archive steps end to end: vorrin.exe under slotsim with the
# fixture as its tasks, input archives made and the output archive read with
# the project's own ZIP code.
if(VORRIN_WINDOWS)
  vorrin_gtest(runner_archives_test SOURCES runner_archives_test.cpp
    LIBS vorrin_archive_zip vorrin_support TIMEOUT 180 PROGRAMS vorrin slotsim vorrin_fixture)
endif()
