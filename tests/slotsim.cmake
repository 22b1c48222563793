# "slotsim run" end to end (Windows tree only): slotsim.exe runs vorrin.exe,
# which it finds in the build tree, on jobs with the fixture as application.
if(VORRIN_WINDOWS)
  vorrin_gtest(slotsim_test SOURCES slotsim_test.cpp LIBS vorrin_archive_zip vorrin_support TIMEOUT 150
    PROGRAMS slotsim vorrin vorrin_fixture)
  target_compile_definitions(slotsim_test PRIVATE EXAMPLES_DIR="${CMAKE_SOURCE_DIR}/examples")
endif()
