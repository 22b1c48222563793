# Diagnostics tests (Windows tree): unit tests in the test process and crash
# reports of the crashapp fixture run as child processes.
if(VORRIN_WINDOWS AND TARGET vorrin_diagnostics)
  vorrin_gtest(diagnostics_test SOURCES diagnostics_test.cpp
               LIBS vorrin_diagnostics vorrin_support TIMEOUT 300)
  add_dependencies(diagnostics_test crashapp)
  # The tests that change the per-user diagnostics settings run together, in
  # their own Wine prefix, so that parallel tests never see those values.
  add_test(NAME diagnostics_registry
           COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:diagnostics_test>
                   --gtest_filter=DiagRegistry.*)
  set_tests_properties(diagnostics_registry PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "VORRIN_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-diag;VORRIN_DIAG_PRIVATE_PREFIX=1")
endif()
