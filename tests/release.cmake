# scripts/release.sh end to end (Windows tree only): two releases built from
# two copies of the sources in different places, at different times, must be
# the same zip, and the zip must hold what a release holds.  Two builds of
# the shipped programs: a while on a loaded machine.
if(VORRIN_WINDOWS)
  add_test(NAME release_reproducible
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/release_test.py
                   ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/release)
  set_tests_properties(release_reproducible PROPERTIES TIMEOUT 1500 PROCESSORS 4)
endif()
