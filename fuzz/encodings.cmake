vorrin_fuzz(fuzz_encodings SOURCES fuzz_encodings.cpp LIBS vorrin_support)
