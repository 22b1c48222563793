vorrin_gtest(xml_test SOURCES xml_test.cpp LIBS vorrin_support)
