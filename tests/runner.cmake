# Scenario tests of vorrin.exe under slotsim, with the fixture as tasks.  One
# source, three binaries: the quick cases, the ones bound to real timing
# (label slow), and the kill-and-restart reliability run (label slow).
if(VORRIN_WINDOWS)
  foreach(_group 1 2 3)
    if(_group EQUAL 1)
      set(_name runner_test)
      set(_labels "")
      set(_timeout 180)
    elseif(_group EQUAL 2)
      set(_name runner_slow_test)
      set(_labels slow)
      set(_timeout 240)
    else()
      set(_name runner_reliability_test)
      set(_labels slow)
      set(_timeout 900)
    endif()
    vorrin_gtest(${_name} SOURCES ${CMAKE_CURRENT_LIST_DIR}/runner_test.cpp
      LIBS vorrin_runner LABELS ${_labels} TIMEOUT ${_timeout})
    target_compile_definitions(${_name} PRIVATE RUNNER_GROUP=${_group}
      VORRIN_EXE="$<TARGET_FILE:vorrin>"
      SLOTSIM_EXE="$<TARGET_FILE:slotsim>"
      FIXTURE_EXE="$<TARGET_FILE:vorrin_fixture>")
    add_dependencies(${_name} vorrin slotsim vorrin_fixture)
  endforeach()
endif()
