# The example jobs of examples/ run to their documented end under slotsim,
# and "slotsim check" on them and on broken job files.
if(VORRIN_WINDOWS)
  vorrin_gtest(examples_test SOURCES examples_test.cpp
    LIBS vorrin_archive_zip TIMEOUT 240 PROGRAMS vorrin slotsim vorrin_fixture)
  target_compile_definitions(examples_test PRIVATE EXAMPLES_DIR="${CMAKE_SOURCE_DIR}/examples")
endif()
