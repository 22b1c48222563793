# Crash reports written from outside: vorrin.exe under slotsim, following
# its tasks (crashapp with the runtime's diagnostics, the fixture without
# them) and writing the report of any of their processes that crashes.
if(VORRIN_WINDOWS)
  vorrin_gtest(runner_crash_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_crash_test.cpp
    LIBS vorrin_runner TIMEOUT 300)
  target_compile_definitions(runner_crash_test PRIVATE
    VORRIN_EXE="$<TARGET_FILE:vorrin>"
    SLOTSIM_EXE="$<TARGET_FILE:slotsim>"
    FIXTURE_EXE="$<TARGET_FILE:vorrin_fixture>"
    CRASHAPP_EXE="$<TARGET_FILE:crashapp>")
  add_dependencies(runner_crash_test vorrin slotsim vorrin_fixture crashapp)
endif()
