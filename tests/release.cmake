# scripts/release.sh end to end (Windows tree only): two releases built from
# two copies of the sources in different places, at different times, must be
# the same zip, and the zip must hold what a release holds.  Two builds of
# the shipped programs: a while on a loaded machine.
if(VORRIN_WINDOWS)
  add_test(NAME release_reproducible
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/release_test.py
                   ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/release)
  # It leaves the zip it checked for the tests of the release's docs
  # (tests/docs.cmake).
  set_tests_properties(release_reproducible PROPERTIES TIMEOUT 1500 PROCESSORS 4 FIXTURES_SETUP vorrin_release_zip)
  # The same check of the shipped texts, of the sources, in a second.
  add_test(NAME release_texts
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/release_test.py --texts ${CMAKE_SOURCE_DIR})
  set_tests_properties(release_texts PROPERTIES TIMEOUT 60)
endif()
