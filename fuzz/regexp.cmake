vorrin_fuzz(fuzz_regexp SOURCES fuzz_regexp.cpp LIBS vorrin_support)
