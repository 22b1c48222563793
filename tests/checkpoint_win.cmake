# The replacing of the runner's checkpoint file (Windows tree), in a slot
# directory of the scenario harness; runner_harness.h names the programs of
# the scenario tests, none of which this case starts.
if(VORRIN_WINDOWS)
  vorrin_gtest(checkpoint_win_test SOURCES checkpoint_win_test.cpp LIBS vorrin_runner PROGRAMS vorrin slotsim vorrin_fixture)
endif()
