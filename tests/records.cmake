# The record readers, one test program per module of records/: init data,
# global preferences, host and proxy, coprocessors (shared pieces in
# records_harness.h).
foreach(_module init_data prefs host_info coprocs)
  vorrin_gtest(${_module}_test SOURCES ${_module}_test.cpp LIBS vorrin_records)
endforeach()
# The client's init-data document is read in place.  Under Wine the Unix
# root is drive Z:, and the tests change the current directory (and with it
# the current drive), so the Windows tree gets the drive spelled out.
if(VORRIN_WINDOWS)
  set(_records_data "Z:${CMAKE_CURRENT_SOURCE_DIR}/data")
else()
  set(_records_data "${CMAKE_CURRENT_SOURCE_DIR}/data")
endif()
target_compile_definitions(init_data_test PRIVATE RECORDS_TEST_DATA="${_records_data}")
