# "slotsim selftest" under Wine (Windows tree only): the whole self-test, whose
# checks must each hold or say why Wine cannot answer them, and one behaviour
# broken on purpose, which its check must see.
if(VORRIN_WINDOWS)
  vorrin_gtest(selftest_test SOURCES selftest_test.cpp LIBS vorrin_support TIMEOUT 400
               LABELS slow PROGRAMS slotsim vorrin vorrin_fixture)
endif()
