// The once-a-second polling loop of a running task: client control, the job's
// weighted fraction done, CPU time and checkpoints of the task (Windows tree
// only); the runner's own checkpoint file is checkpoint.h's.
#pragma once

#include "runner/run.h"

struct TASK;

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
