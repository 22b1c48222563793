# Client runtime (Windows tree only) through slotsim running runtime_app in
# a fresh slot (runtime_harness.h); the segment's attach is in shm_test, the
# client-alive rule in client_watch_test.  The cases that wait out
# the real timers (35 s lock wait, 31 s heartbeat loss, 10 s client probe,
# 2 s finish pause) are a second program with the label slow; every case is
# its own ctest entry, so they run in parallel with the rest.  The time
# limits only end a run that has gone wrong: every wait for an event has a
# deadline of a minute or more, so that a loaded machine is never mistaken
# for a fault.
if(VORRIN_WINDOWS)
  foreach(_case "runtime_test;" "runtime_slow_test;slow")
    list(GET _case 0 _t)
    list(GET _case 1 _labels)
    vorrin_gtest(${_t} SOURCES ${_t}.cpp LIBS vorrin_runtime vorrin_runtime_shm vorrin_support
      LABELS ${_labels} TIMEOUT 300 PROGRAMS slotsim runtime_app)
  endforeach()
endif()
