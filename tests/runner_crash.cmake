# Crash reports written from outside: vorrin.exe under slotsim, following
# its tasks (crashapp with the runtime's diagnostics, the fixture without
# them) and writing the report of any of their processes that crashes.
if(VORRIN_WINDOWS)
  vorrin_gtest(runner_crash_test SOURCES runner_crash_test.cpp
    LIBS vorrin_runner TIMEOUT 300 PROGRAMS vorrin slotsim vorrin_fixture crashapp)
endif()
