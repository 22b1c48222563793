# How fast the client's requests take effect (bench/latency.sh): builds what
# the script needs and runs it on this tree with 20 requests of each kind.
#   ninja -C BUILD_DIR bench_latency
if(VORRIN_WINDOWS)
  add_custom_target(bench_latency
    COMMAND ${CMAKE_SOURCE_DIR}/bench/latency.sh ${CMAKE_BINARY_DIR} 20
    DEPENDS vorrin slotsim vorrin_fixture
    USES_TERMINAL
    COMMENT "latency of 20 suspensions, resumes and quits")
endif()
