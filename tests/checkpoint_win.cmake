# The replacing of the runner's checkpoint file (Windows tree), in a slot
# directory of the scenario harness; runner_harness.h names the programs of
# the scenario tests, none of which this case starts.
if(VORRIN_WINDOWS)
  vorrin_gtest(checkpoint_win_test SOURCES checkpoint_win_test.cpp LIBS vorrin_runner)
  target_compile_definitions(checkpoint_win_test PRIVATE
    VORRIN_EXE="$<TARGET_FILE:vorrin>"
    SLOTSIM_EXE="$<TARGET_FILE:slotsim>"
    FIXTURE_EXE="$<TARGET_FILE:vorrin_fixture>")
endif()
