# The example jobs of examples/ run to their documented end under slotsim,
# and "slotsim check" on them and on broken job files.
if(VORRIN_WINDOWS)
  vorrin_gtest(examples_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/examples_test.cpp
    LIBS vorrin_archive_zip TIMEOUT 240)
  target_compile_definitions(examples_test PRIVATE
    EXAMPLES_DIR="${CMAKE_SOURCE_DIR}/examples"
    VORRIN_EXE="$<TARGET_FILE:vorrin>"
    SLOTSIM_EXE="$<TARGET_FILE:slotsim>"
    FIXTURE_EXE="$<TARGET_FILE:vorrin_fixture>")
  add_dependencies(examples_test vorrin slotsim vorrin_fixture)
endif()
