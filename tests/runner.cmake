# Scenario tests of vorrin.exe under slotsim, with the fixture as tasks: the
# quick cases of a whole run, how a task is launched, what ends with the job,
# the words and checkpoints from outside the job file, vorrin started by
# hand, texts past their buffers; the client's control over a run
# (suspension, the latency of requests, requests during the unpacking), the
# ones bound to real timing (label slow), and the kill-and-restart
# reliability run (label slow).
if(VORRIN_WINDOWS)
  foreach(_case "runner_test;;180" "runner_launch_test;;180" "runner_containment_test;;180"
                "runner_arguments_test;;180" "runner_usage_test;;180" "runner_limits_test;;180"
                "runner_control_test;;300" "runner_slow_test;slow;240" "runner_reliability_test;slow;900")
    list(GET _case 0 _name)
    list(GET _case 1 _labels)
    list(GET _case 2 _timeout)
    vorrin_gtest(${_name} SOURCES ${_name}.cpp
      LIBS vorrin_runner LABELS ${_labels} TIMEOUT ${_timeout} PROGRAMS vorrin slotsim vorrin_fixture)
  endforeach()
endif()
