// The once-a-second polling loop of a running task: client control, the job's
// weighted fraction done, CPU time, checkpoints of the task and the runner's
// own checkpoint file (Windows tree only).
#pragma once

#include "runner/run.h"

struct TASK;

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

// Polls task number index of run.job.tasks (already started and still
// running) once a second until it is over, and at once when its process
// ends.  Returns RUN_GO_ON with *status its exit status (0 also at its time
// limit), or RUN_EXIT with 0 when the client quit, aborted or was lost:
// run.stop and run.stop_processes tell which and how many processes the
// job had, and the task has been ended (the caller ends the rest of the job
// and logs the stop).
RUN_END poll_task_loop(RUN& run, TASK& task, int index, int* status);

// What the client asks that ends the run (RUN_STOP_NONE: nothing): an
// abort, a quit, its loss, as the runtime has recorded them.
RUN_STOP client_stop_request();

// Asked before each daemon and each task starts: true when the client asked
// to end the run (run.stop says what, run.stop_processes how many processes
// the job has); the caller then ends the run as the polling loop would.
bool stop_before_start(RUN& run);

// The archive steps' stop hook (ZIP_OPTIONS::stopped), asked between
// members: true when the client asked to quit or abort (or, once the
// runtime runs, was lost).  Before the runtime has started it reads the
// client's control channel itself (quorl_early_status).  Thread-safe.
bool archive_step_stopped();

// Writes the line that tells what a quit, an abort or the lost client
// ended: the running task (run.current_task), the daemons, the job's
// processes (`processes`, counted before they were ended), the exit status
// and where the next start resumes (after an abort: that none does).  ended tells whether the processes are
// gone already or end with the exit that follows at once (a request taken at
// the end of a checkpoint); checkpoint_written false says that the
// checkpoint being written did not reach its file.
void log_stop(const RUN& run, RUN_STOP stop, int processes, int status, bool ended, bool checkpoint_written = true);
