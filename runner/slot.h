// The slot before the runtime starts, and the list of the names that were
// in it at the job's first start (Windows tree only).
#pragma once
#include <string>
#include <vector>

#include "support/slot_files.h"  // INITIAL_FILE_LIST and the slot's other names

struct RUN;

// The slot before the runtime starts: reads the checkpoint into
// run.ntasks_completed and run.checkpoint_cpu (a damaged one, with a line
// naming the damage, as 0 tasks and 0 s); unpacks the input archives; on
// the first start (no checkpoint file) or after a damaged checkpoint
// records the file list (a job with an output archive; after damage only
// when the list is missing) and writes the checkpoint of 0 tasks (a job
// with an archive of either kind, and after damage); then deletes the
// archives unpacked.  0, 1 after the failing step's message, or
// ARCHIVE_STOPPED when a request of the client stopped the unpacking.
int set_up_slot(RUN& run);

// Records the names present in the working directory in "initial_file_list"
// (first start of a job with an output archive), leaving out the archives
// about to be deleted.  With keep_existing, a list that is there already is
// kept as it is.
int write_initial_file_list(const std::vector<std::string>& leaving, bool keep_existing);
// Appends the names that write_initial_file_list recorded, one a line
// (UTF-8); nothing when there is no list.
void read_initial_file_list(std::vector<std::string>& list);
// Appends the bare names of every entry of the working directory, files and
// directories alike, in the order the file system gives them.
void scan_working_directory(std::vector<std::string>& names);
