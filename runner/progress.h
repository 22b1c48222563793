// The once-a-second polling loop of a running task: client control, the job's
// weighted fraction done, CPU time, checkpoints of the task and the runner's
// own checkpoint file "vorrin_checkpoint.txt" (Windows tree only).
#pragma once

struct TASK;

// Job-wide progress, owned by the task sequence in main.cpp.
extern double checkpoint_cpu;    // job CPU seconds at the last checkpoint or task end
extern double total_weight;      // sum of the ordinary tasks' weights
extern double weight_completed;  // sum of the weights of the tasks before the current one

// Name of the checkpoint file and of the temporary file that replaces it.
#define CHECKPOINT_FILE "vorrin_checkpoint.txt"
#define CHECKPOINT_TEMP_FILE "vorrin_checkpoint_temp.txt"

// Records ntasks finished tasks and cpu_time job seconds as "%d %f\n" inside
// the runtime's critical section.  The line goes to a temporary file that is
// then moved over the old one (replace, write through), so a runner killed at
// any moment leaves the old or the new checkpoint, never a broken one.  A
// failure is not reported; the old checkpoint then stays.  Does not return
// when the runtime recorded a quit (exit 0) or an abort (exit 194) meanwhile.
void write_checkpoint(int ntasks, double cpu_time);

// Sets both outputs to 0, then to the file's two fields when both could be
// read ("%d %lf").  0, also for unreadable content; -108 without a file.
int read_checkpoint(int& ntasks, double& cpu_time);

// The last number found in the last 32 bytes of the file, clamped to [0, 1];
// 0 for a missing file or one without a number.
double read_fraction_done(const char* name);

// The job's fraction done while a task of the given weight has done
// task_fraction of its own work.  0 when every task weighs 0 (the end of the
// job reports 1 through quorl_finish).
double job_fraction_done(double task_fraction, double weight);

// Applies the client's requests to the task: quit, abort and a lost client
// end every process of the job and exit with 0 (no final status);
// suspend and resume are passed on when they change the task's state.
void poll_client_status(TASK& task);

// Polls task number index (already started and still running) once a second
// until it is over, and at once when its process ends; returns its exit
// status (0 also at its time limit).
int poll_task_loop(TASK& task, int index);
