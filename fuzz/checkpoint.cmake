vorrin_fuzz(fuzz_checkpoint SOURCES fuzz_checkpoint.cpp LIBS vorrin_jobfile)
