# --help and -h of the scripts and of ziptool.exe (Windows tree, which has
# the Windows ziptool): the usage on standard output, status 0, and nothing
# else done; ziptool's usage errors stay what they were.
if(VORRIN_WINDOWS)
  add_test(NAME usage
           COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/usage_test.py
                   ${CMAKE_SOURCE_DIR} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:ziptool>)
  set_tests_properties(usage PROPERTIES TIMEOUT 300)
endif()
