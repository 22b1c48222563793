# The runner's portable half: the job description reader, the checkpoint
# and fraction-done files (both trees, fuzz targets).
add_library(vorrin_runner_job STATIC job.cpp checkpoint.cpp)
target_include_directories(vorrin_runner_job PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(vorrin_runner_job PUBLIC vorrin_records vorrin_support)
