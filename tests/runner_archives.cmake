# The runner's archive steps end to end: vorrin.exe under slotsim with the
# fixture as its tasks, input archives made and the output archive read with
# the project's own ZIP code.
if(VORRIN_WINDOWS)
  vorrin_gtest(runner_archives_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_archives_test.cpp
    LIBS vorrin_archive_zip vorrin_support TIMEOUT 180)
  target_compile_definitions(runner_archives_test PRIVATE
    VORRIN_EXE="$<TARGET_FILE:vorrin>"
    SLOTSIM_EXE="$<TARGET_FILE:slotsim>"
    FIXTURE_EXE="$<TARGET_FILE:vorrin_fixture>")
  add_dependencies(runner_archives_test vorrin slotsim vorrin_fixture)
endif()
