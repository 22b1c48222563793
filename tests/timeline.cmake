# The timeline picture of slotsim run: svg.cpp is portable, so its test runs
# in both trees with the file compiled in.
vorrin_gtest(timeline_test SOURCES timeline_test.cpp ${CMAKE_SOURCE_DIR}/tools/slotsim/svg.cpp LIBS vorrin_support)
