// The names of the slot's own files: those the client writes for the job,
// those of the job, of the runner and of its runtime.  The runtime, the
// runner, the archive steps and slotsim all take them from here, so that a
// name that is added is refused to input archives as soon as it exists.
// Portable: standard C++ only, no Windows header.
#pragma once

// The client's.
#define INIT_DATA_FILE "init_data.xml"     // the client's description of the job and the host
// The job's.
#define JOB_FILE "job.xml"                 // the job description (or a soft link to it)
// The runner's.
#define CHECKPOINT_FILE "vorrin_checkpoint.txt"            // tasks done and their CPU time
#define CHECKPOINT_TEMP_FILE "vorrin_checkpoint_temp.txt"  // the next checkpoint before it replaces the last
#define INITIAL_FILE_LIST "initial_file_list"              // the names present at the job's first start
#define INITIAL_FILE_LIST_TEMP "initial_file_list_temp"    // that list before it replaces the last
#define SLOT_LOG_FILE "stderr.txt"                         // the slot's log, the standard error of vorrin

// Every name of the runtime's own family starts with this prefix, which no
// file of the job may have: the runtime's markers, the client's upload
// files and the runner's temporary files below.
#define SLOT_RUNTIME_PREFIX "quorl_"
#define LOCKFILE_NAME SLOT_RUNTIME_PREFIX "lockfile"                 // held while vorrin owns the slot
#define FINISH_MARKER_NAME SLOT_RUNTIME_PREFIX "finish_called"       // written once the job has finished
#define TEMPORARY_EXIT_NAME SLOT_RUNTIME_PREFIX "temporary_exit"     // written when another process held the lock
#define UPLOAD_FILE_PREFIX SLOT_RUNTIME_PREFIX "ufs_"                // the client's upload results, "quorl_ufs_<name>"
// The output archive while it is packed.  It used to be temp.zip, and a
// task's output of that name was deleted by the packing (a broad pattern
// had even selected it) while the run ended with 0.
#define OUTPUT_TEMP_ZIP SLOT_RUNTIME_PREFIX "output_temp.zip"

// Whether name, one component of a path (no separator), names one of the
// slot's own files: the list's name it is (ASCII case ignored, as Windows
// compares names), SLOT_RUNTIME_PREFIX for any name of the runtime's
// family, or null for any other name.  Names are compared as they are
// spelt: the caller folds what the file system folds beyond case (trailing
// dots and blanks, short names).
const char* slot_own_file(const char* name);
