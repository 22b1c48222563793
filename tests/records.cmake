vorrin_gtest(records_test SOURCES records_test.cpp LIBS vorrin_records)
# The fixture documents are read in place.  Under Wine the Unix root is drive
# Z:, and the tests change the current directory (and with it the current
# drive), so the Windows tree gets the drive spelled out.
if(VORRIN_WINDOWS)
  set(_records_data "Z:${CMAKE_CURRENT_SOURCE_DIR}/data")
else()
  set(_records_data "${CMAKE_CURRENT_SOURCE_DIR}/data")
endif()
target_compile_definitions(records_test PRIVATE RECORDS_TEST_DATA="${_records_data}")
