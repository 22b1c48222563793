vorrin_gtest(job_test SOURCES job_test.cpp LIBS vorrin_runner_job)
