# Client runtime (Windows tree only): the channel and the client-alive rule
# in-process, everything else through slotsim running runtime_app in a fresh
# slot.  The cases that wait
# out the real timers (35 s lock wait, 31 s heartbeat loss, 10 s client probe,
# 2 s finish pause) are a second binary with the label slow; every case is
# its own ctest entry, so they run in parallel with the rest.  The time
# limits only end a run that has gone wrong: every wait for an event has a
# deadline of a minute or more, so that a loaded machine is never mistaken
# for a fault.
if(VORRIN_WINDOWS)
  foreach(_t runtime_test runtime_slow_test)
    if(_t STREQUAL runtime_slow_test)
      vorrin_gtest(${_t} SOURCES runtime_test.cpp LIBS vorrin_runtime vorrin_shm vorrin_support LABELS slow TIMEOUT 300)
      target_compile_definitions(${_t} PRIVATE RUNTIME_SLOW_TESTS)
    else()
      vorrin_gtest(${_t} SOURCES runtime_test.cpp LIBS vorrin_runtime vorrin_shm vorrin_support TIMEOUT 300)
    endif()
    target_compile_definitions(${_t} PRIVATE
      SLOTSIM_EXE="$<TARGET_FILE:slotsim>" RUNTIME_APP_EXE="$<TARGET_FILE:runtime_app>")
    add_dependencies(${_t} slotsim runtime_app)
  endforeach()
endif()
