# File helpers: the quick cases, and the cases that wait out the 5-second
# retry schedule for real (label slow; each its own ctest entry, so they run
# in parallel with everything else).
vorrin_gtest(files_test SOURCES files_test.cpp LIBS vorrin_support)
vorrin_gtest(files_slow_test SOURCES files_test.cpp LIBS vorrin_support LABELS slow TIMEOUT 60)
target_compile_definitions(files_slow_test PRIVATE FILES_SLOW_TESTS)
if(VORRIN_WINDOWS)
  # The slot-lock cases hold the file from a second, real process.
  add_dependencies(files_test vorrin_fixture)
  add_dependencies(files_slow_test vorrin_fixture)
endif()
