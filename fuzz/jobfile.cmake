vorrin_fuzz(fuzz_jobfile SOURCES fuzz_jobfile.cpp LIBS vorrin_runner_job)
