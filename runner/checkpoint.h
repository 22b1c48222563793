// The runner's own checkpoint file and the files a task reports through:
// reading and writing their contents, and the job's weighted fraction done.
// Portable (checkpoint.cpp): the replacing of the checkpoint inside the
// runtime's critical section is progress_win.cpp's.
#pragma once
#include <stdio.h>

struct RUN;

// Name of the checkpoint file and of the temporary file that replaces it.
#define CHECKPOINT_FILE "vorrin_checkpoint.txt"
#define CHECKPOINT_TEMP_FILE "vorrin_checkpoint_temp.txt"

// Writes ntasks finished tasks and cpu_time job seconds as "%d %f\n" into a
// new file at path and forces it to disk, so that a rename that follows
// never publishes a file whose data is still in flight.  0, or -103 when any
// step failed (the file must then not be used).
int write_checkpoint_file(const char* path, int ntasks, double cpu_time);

// Sets both outputs to 0, then to the two fields ("%d %lf") of CHECKPOINT_FILE
// when both could be read.  0, also for unreadable content; -108 without a
// file.  read_checkpoint_from reads an open stream the same way (0 always).
int read_checkpoint(int& ntasks, double& cpu_time);
int read_checkpoint_from(FILE* f, int& ntasks, double& cpu_time);

// The last number found in the last 32 bytes of the file, clamped to [0, 1];
// 0 for a missing file or one without a number.  read_fraction_done_from
// reads an open, seekable stream the same way.
double read_fraction_done(const char* name);
double read_fraction_done_from(FILE* f);

// The job's fraction done while a task of the given weight has done
// task_fraction of its own work, after the tasks that weigh
// run.weight_completed.  0 when every task weighs 0 (the end of the job
// reports 1 through quorl_finish).
double job_fraction_done(const RUN& run, double task_fraction, double weight);
