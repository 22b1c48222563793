// The runner's own checkpoint file and the files a task reports through:
// reading and writing their contents, and the job's weighted fraction done.
// Portable (checkpoint.cpp), but for the replacing of the checkpoint inside
// the runtime's critical section (checkpoint_win.cpp, Windows tree only).
#pragma once
#include <stdio.h>

// The checkpoint file and the temporary file that replaces it
// (CHECKPOINT_FILE, CHECKPOINT_TEMP_FILE) are among the slot's own files.
#include "support/slot_files.h"

struct RUN;

// Writes ntasks finished tasks and cpu_time job seconds as "%d %f\n" into a
// new file at path and forces it to disk, so that a rename that follows
// never publishes a file whose data is still in flight.  0, or -103 when any
// step failed (the file must then not be used).
int write_checkpoint_file(const char* path, int ntasks, double cpu_time);

// read_checkpoint's result for a file that is there but holds no sound
// checkpoint line.  Positive, unlike the error codes.
enum { CHECKPOINT_DAMAGED = 1 };

// The most bytes a checkpoint file may hold; a larger one is damaged.
enum { CHECKPOINT_TEXT_MAX = 255 };

// Sets both outputs to 0, then reads CHECKPOINT_FILE: 0 with the two fields
// of a sound line, -108 without a file, or CHECKPOINT_DAMAGED (outputs left
// at 0) for any other content: empty, no task count of digits that fits an
// int, a CPU time that is no finite number >= 0 (nan, inf, 1e400, -1e9),
// anything but blanks after it, or more than CHECKPOINT_TEXT_MAX bytes.
// With why given, *why is then a short description of the damage for the
// log (a static text), else null.  A count larger than the job's task list
// is sound here: the caller decides about it.  read_checkpoint_from reads
// an open stream the same way (0 or CHECKPOINT_DAMAGED).
int read_checkpoint(int& ntasks, double& cpu_time, const char** why = nullptr);
int read_checkpoint_from(FILE* f, int& ntasks, double& cpu_time, const char** why = nullptr);

// The last number found in the last 32 bytes of the file, clamped to [0, 1];
// 0 for a missing file or one without a number.  read_fraction_done_from
// reads an open, seekable stream the same way.
double read_fraction_done(const char* name);
double read_fraction_done_from(FILE* f);

// The job's fraction done while a task of the given weight has done
// task_fraction of its own work, after the tasks that weigh
// run.weight_completed.  0 when every task weighs 0 (the end of the job
// reports 1 through quorl_finish).  Always a finite number in [0, 1]: the
// reader refuses weights that are no finite number >= 0, and whatever the
// arithmetic still makes of them (a total that is no number) gives 0.
double job_fraction_done(const RUN& run, double task_fraction, double weight);

// What a checkpoint of ntasks finished tasks counts as done: the weight of
// the job's first ntasks ordinary tasks over the weight of all of them
// (ntasks clamped to 0 .. the number of tasks).  0 when every task weighs 0,
// as job_fraction_done.  A restart's fraction done never falls below it.
double finished_fraction(const RUN& run, int ntasks);

// Whether cpu seconds can be the CPU time of processes that ran for wall
// seconds on a machine of cores processors: no more than wall x cores,
// give or take the 10 ms steps in which the system counts time.  A figure
// beyond that is no measurement of them (under Wine, GetProcessTimes of an
// ended child gives the caller's own times); so is one that is no finite
// number >= 0.  cores below 1 count as 1.
bool cpu_figure_possible(double cpu, double wall, int cores);

// ---------------------------------------------------------------------------
// checkpoint_win.cpp

// Replaces CHECKPOINT_FILE with ntasks finished tasks and cpu_time job
// seconds inside the runtime's critical section: the line goes to a
// temporary file that is then moved over the old one (replace, write
// through), so a runner killed at any moment leaves the old or the new
// checkpoint, never a broken one.  0, or the failure (-103, or the rename's
// system error code); the callers go on either way and the old checkpoint
// then stays.  Does not return when the runtime recorded a quit (exit 0) or
// an abort (exit RUNTIME_EXIT_ABORTED_IN_CHECKPOINT) meanwhile; that exit
// is logged first with what it ends (see log_stop and
// log_checkpoint_exits_of).
int write_checkpoint(int ntasks, double cpu_time);

// The run whose checkpoints write_checkpoint writes, for the line that a
// quit or an abort taken at a checkpoint's end gets (what it ends).  Call
// once, before the first checkpoint; run must live until the process ends.
void log_checkpoint_exits_of(const RUN& run);
