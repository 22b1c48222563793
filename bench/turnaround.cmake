# Turnaround between tasks (bench/turnaround.sh): builds what the script
# needs and runs it on this tree with 20 tasks.
#   ninja -C BUILD_DIR bench_turnaround
if(VORRIN_WINDOWS)
  add_custom_target(bench_turnaround
    COMMAND ${CMAKE_SOURCE_DIR}/bench/turnaround.sh ${CMAKE_BINARY_DIR} 20
    DEPENDS vorrin slotsim vorrin_fixture
    USES_TERMINAL
    COMMENT "turnaround between 20 tasks that exit at once")
endif()
