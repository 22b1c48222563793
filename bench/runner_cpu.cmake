# The runner's own CPU use while one task runs (bench/runner_cpu.sh): a
# target that builds what the script needs and runs it on this tree.
#   ninja -C BUILD_DIR bench_runner_cpu
if(VORRIN_WINDOWS)
  add_custom_target(bench_runner_cpu
    COMMAND ${CMAKE_SOURCE_DIR}/bench/runner_cpu.sh ${CMAKE_BINARY_DIR} 60
    DEPENDS vorrin slotsim vorrin_fixture
    USES_TERMINAL
    COMMENT "runner CPU use while one task runs for 60 s")
endif()
