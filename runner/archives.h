// Input unpacking and output packing around the task sequence.  Each step
// returns 0 or, after writing its message, the run's exit status (1).
#pragma once

struct RUN;

// Unpacks the job's input archives into the working directory.
int unzip_inputs(const RUN& run);
// Records the names present in the working directory in "initial_file_list"
// (first start of a job with an output archive).
int write_initial_file_list();
// Packs the files that the job produced into the output archive.
int zip_outputs(const RUN& run);
