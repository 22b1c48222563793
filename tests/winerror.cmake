if(VORRIN_WINDOWS)
  vorrin_gtest(winerror_test SOURCES winerror_test.cpp LIBS vorrin_support)
endif()
