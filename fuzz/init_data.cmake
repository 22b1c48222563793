vorrin_fuzz(fuzz_init_data SOURCES fuzz_init_data.cpp LIBS vorrin_records)
