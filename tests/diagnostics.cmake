# Diagnostics tests (Windows tree): one program per module, with unit tests
# in the test process and crash reports of the crashapp fixture run as child
# processes (tests/diagnostics_harness.h).
#
# diagnostics_registry_test holds the cases that change the per-user
# diagnostics settings.  They run in a Wine prefix of their own, so that no
# parallel test ever sees those values, and one at a time (they share that
# prefix's settings), each its own ctest entry.  The first of them creates
# that prefix, which takes a while on a busy machine: hence the long limit.
if(VORRIN_WINDOWS)
  if(NOT TARGET vorrin_diagnostics)
    message(FATAL_ERROR "tests/diagnostics.cmake: the Windows tree has no target vorrin_diagnostics "
                        "(renamed or dropped?); the diagnostics tests cannot be declared without it")
  endif()
  foreach(_diag_program diagnostics_setup_test thread_registry_test stack_walker_test
                        exception_monitor_test crash_watchdog_test)
    vorrin_gtest(${_diag_program} SOURCES ${_diag_program}.cpp
                 LIBS vorrin_diagnostics vorrin_support TIMEOUT 300)
  endforeach()
  # These start crashapp.
  foreach(_diag_program diagnostics_setup_test exception_monitor_test crash_watchdog_test)
    add_dependencies(${_diag_program} crashapp)
  endforeach()
  # It plants the fixture library in a crash's working directory.
  add_dependencies(exception_monitor_test planted_dll)

  add_executable(diagnostics_registry_test diagnostics_registry_test.cpp)
  target_link_libraries(diagnostics_registry_test PRIVATE vorrin_diagnostics vorrin_support
                        ${VORRIN_GTEST_LIBS})
  add_dependencies(diagnostics_registry_test crashapp)
  gtest_discover_tests(diagnostics_registry_test
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    TEST_LIST diagnostics_registry_test_TESTS
    PROPERTIES TIMEOUT 300 RESOURCE_LOCK diag_registry)
  # The discovery hands its properties on as one flat list, which would split
  # an environment of two entries; so the environment is set on the list of
  # discovered tests by a script that ctest reads after the discovery's own.
  set(_diag_env_script ${CMAKE_CURRENT_BINARY_DIR}/diagnostics_registry_env.cmake)
  file(WRITE ${_diag_env_script}
       "if(diagnostics_registry_test_TESTS)\n"
       "  set_tests_properties(\${diagnostics_registry_test_TESTS} PROPERTIES ENVIRONMENT\n"
       "    \"VORRIN_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-diag;VORRIN_DIAG_PRIVATE_PREFIX=1\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_diag_env_script})
endif()
