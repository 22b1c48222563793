# ZIP packing and unpacking against Info-ZIP and pigz: bench/zip_bench.sh,
# run by hand (it builds its own optimised, sanitizer-free zip_threads).
# Nothing here runs in the tests; "ninja zip_bench" runs the script with this
# tree's zip_threads (sanitizers on: its figures are not meaningful).
if(NOT VORRIN_WINDOWS)
  add_executable(zip_threads zip_threads.cpp)
  target_link_libraries(zip_threads PRIVATE vorrin_archive_zip vorrin_libdeflate)
  add_custom_target(zip_bench
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/zip_bench.sh $<TARGET_FILE:zip_threads>
    DEPENDS zip_threads
    USES_TERMINAL)
endif()
