vorrin_fuzz(fuzz_xml SOURCES fuzz_xml.cpp LIBS vorrin_support)
