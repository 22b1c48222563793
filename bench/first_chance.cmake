# What following a task costs it (bench/first_chance.sh): builds what the
# script needs and runs it on this tree.
#   ninja -C BUILD_DIR bench_first_chance
if(VORRIN_WINDOWS)
  add_custom_target(bench_first_chance
    COMMAND ${CMAKE_SOURCE_DIR}/bench/first_chance.sh ${CMAKE_BINARY_DIR}
    DEPENDS vorrin slotsim vorrin_fixture
    USES_TERMINAL
    COMMENT "first-chance exceptions and ordinary work, followed and not")
endif()
