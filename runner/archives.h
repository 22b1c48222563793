// Input unpacking and output packing around the task sequence.
#pragma once

// Unpacks the job's input archives into the working directory; may exit 1.
void unzip_inputs();
// Records the names present in the working directory in "initial_file_list"
// (first start of a job with an output archive); may exit 1.
void write_initial_file_list();
// Packs the files that the job produced into the output archive; may exit 1.
void zip_outputs();
