# Scenario tests of the job file's encodings (runner_encoding_test.cpp), one
# program built twice: runner_encoding_test runs on a PC whose system code
# page is 1252, as the tree's Wine prefix answers; runner_encoding_932_test
# on a Japanese PC, code page 932.  Wine takes a process's code page from
# its Linux locale (the Windows environment of a parent does not reach a
# child's), so that program runs with LC_ALL=ja_JP.UTF-8 and a private copy
# of that locale made with localedef (the locales package's sources), in a
# Wine prefix of its own: a process whose locale differs from the last one
# rewrites the prefix's international settings, which no other test should
# see change.
if(VORRIN_WINDOWS)
  set(_locales ${CMAKE_BINARY_DIR}/locales)
  # localedef may end with 1 after warnings about the locale's sources;
  # what counts is the compiled locale.
  add_custom_command(OUTPUT ${_locales}/ja_JP.UTF-8/LC_CTYPE
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_locales}
    COMMAND sh -c "localedef -i ja_JP -f UTF-8 '${_locales}/ja_JP.UTF-8'; test -s '${_locales}/ja_JP.UTF-8/LC_CTYPE'"
    COMMENT "Making the ja_JP.UTF-8 locale for the code page 932 tests"
    VERBATIM)
  add_custom_target(vorrin_locale_ja ALL DEPENDS ${_locales}/ja_JP.UTF-8/LC_CTYPE)

  # The two programs hold the same tests: the 932 one's carry a prefix, so
  # that every ctest name (and the environment set by name below) is its own.
  foreach(_case "runner_encoding_test;1252;" "runner_encoding_932_test;932;cp932.")
    list(GET _case 0 _name)
    list(GET _case 1 _acp)
    list(GET _case 2 _prefix)
    add_executable(${_name} runner_encoding_test.cpp)
    target_link_libraries(${_name} PRIVATE vorrin_archive_zip vorrin_support ${VORRIN_GTEST_LIBS})
    target_compile_definitions(${_name} PRIVATE VORRIN_EXPECTED_ACP=${_acp})
    vorrin_test_programs(${_name} vorrin slotsim vorrin_fixture)
    # The first test of the 932 program makes its prefix: a long limit.
    gtest_discover_tests(${_name}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      TEST_PREFIX "${_prefix}"
      TEST_LIST ${_name}_TESTS
      PROPERTIES TIMEOUT 300)
  endforeach()
  add_dependencies(runner_encoding_932_test vorrin_locale_ja)
  # As for the diagnostics' registry tests: the discovery hands properties
  # on as one flat list, which would split an environment of several
  # entries, so a script that ctest reads after the discovery's sets it.
  set(_enc_env_script ${CMAKE_CURRENT_BINARY_DIR}/runner_encoding_932_env.cmake)
  file(WRITE ${_enc_env_script}
       "if(runner_encoding_932_test_TESTS)\n"
       "  set_tests_properties(\${runner_encoding_932_test_TESTS} PROPERTIES ENVIRONMENT\n"
       "    \"VORRIN_WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix-932;LC_ALL=ja_JP.UTF-8;LOCPATH=${_locales}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_enc_env_script})
endif()
