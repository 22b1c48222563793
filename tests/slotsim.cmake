# "slotsim run" end to end (Windows tree only): slotsim.exe runs vorrin.exe,
# which it finds in the build tree, on jobs with the fixture as application.
if(VORRIN_WINDOWS)
  vorrin_gtest(slotsim_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/slotsim_test.cpp LIBS vorrin_archive_zip vorrin_support TIMEOUT 150)
  target_compile_definitions(slotsim_test PRIVATE
    SLOTSIM_EXE="$<TARGET_FILE:slotsim>" FIXTURE_EXE="$<TARGET_FILE:vorrin_fixture>"
    EXAMPLES_DIR="${CMAKE_SOURCE_DIR}/examples")
  add_dependencies(slotsim_test slotsim vorrin vorrin_fixture)
endif()
