# ZIP packing and unpacking against Info-ZIP: bench/zip_bench.sh, run by hand
# (it builds its own optimised, sanitizer-free ziptool).  Nothing here runs
# in the tests; "ninja zip_bench" runs the script with this tree's ziptool.
if(NOT VORRIN_WINDOWS)
  add_custom_target(zip_bench
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zip_bench.sh $<TARGET_FILE:ziptool>
    DEPENDS ziptool
    USES_TERMINAL)
endif()
