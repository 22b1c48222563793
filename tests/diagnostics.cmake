# Diagnostics tests (Windows tree): unit tests in the test process and crash
# reports of the crashapp fixture run as child processes.
#
# Built twice from one source: diagnostics_test (everything that leaves the
# per-user settings alone) and, with DIAG_REGISTRY_TESTS,
# diagnostics_registry_test (the cases that change the per-user diagnostics
# settings).  The registry cases run in a Wine prefix of their own, so that no
# parallel test ever sees those values, and one at a time (they share that
# prefix's settings), each its own ctest entry.  The first of them creates
# that prefix, which takes a while on a busy machine: hence the long limit.
if(VORRIN_WINDOWS)
  if(NOT TARGET vorrin_diagnostics)
    message(FATAL_ERROR "tests/diagnostics.cmake: the Windows tree has no target vorrin_diagnostics "
                        "(renamed or dropped?); the diagnostics tests cannot be declared without it")
  endif()
  vorrin_gtest(diagnostics_test SOURCES diagnostics_test.cpp
               LIBS vorrin_diagnostics vorrin_support TIMEOUT 300)
  add_dependencies(diagnostics_test crashapp)

  add_executable(diagnostics_registry_test diagnostics_test.cpp)
  target_compile_definitions(diagnostics_registry_test PRIVATE DIAG_REGISTRY_TESTS)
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
