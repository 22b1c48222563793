# tools/symbolize against Wine's debugging library, on programs built the
# release way (Windows tree only): crashapp's reports, stripped and
# symbolised, against the unstripped program's reports; every instruction of
# vorrin.exe, slotsim.exe and crashapp.exe against symbols_probe.exe.  The
# test builds its own release tree (scripts/release.sh --programs) under the
# build tree, which takes a while on a loaded machine.
if(VORRIN_WINDOWS)
  add_executable(symbols_probe symbols_probe.cpp)
  target_link_libraries(symbols_probe PRIVATE dbghelp)
  add_test(NAME symbolize
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/symbolize_test.py
                   ${CMAKE_CROSSCOMPILING_EMULATOR} ${CMAKE_SOURCE_DIR}
                   ${CMAKE_CURRENT_BINARY_DIR}/symbolize $<TARGET_FILE:symbols_probe>)
  set_tests_properties(symbolize PROPERTIES TIMEOUT 1500 PROCESSORS 4)
endif()
