// One run of the job: the record that every step of the runner shares, and
// how a step that cannot go on tells main to end the run.  Only main ends
// the process; the runtime's own exits on a quit or an abort stay its own.
#pragma once
#include "records/init_data.h"
#include "runner/job.h"
#include "support/processes.h"

#include <string>

// The run's status when a task ended with a non-zero exit code.
enum { RUNNER_EXIT_TASK_FAILED = 195 };

// Which of the client's requests ended the run before its end; the polling
// loop records it, main logs what the end took with it.
enum RUN_STOP { RUN_STOP_NONE, RUN_STOP_QUIT, RUN_STOP_ABORT, RUN_STOP_CLIENT_LOST };

// The run's containment and CPU account, kept by task_win.cpp (see
// start_containment).  One process group holds every process of the run,
// and each task and daemon has a nested group of its own inside it
// (TASK_PROCESS::group).  use_groups is false when the system refused
// groups or they are switched off; processes are then followed through
// their parent ids, which lose every process whose parent has ended.
//
// vorrin itself runs in a group of its own as well (self_group), around the
// run's: a task can start a process with another one named as its parent
// (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS), and that process is then in the
// named parent's groups, not the task's.  Named vorrin, it lands in
// self_group, where the run still reaches it: it is suspended, counted and
// ended with the run, and the system ends it when vorrin ends.  self_group
// holds vorrin and has no priority limit, so it is never closed or ended as
// a whole.
struct RUN_CONTAINMENT {
    PROCESS_GROUP group;              // every process of the run; kill-on-close, idle priority class
    PROCESS_GROUP self_group;         // vorrin, the run's group, and what names vorrin as its parent
    bool use_groups = false;          // the groups hold the run; false: parent ids do
    CPU_ACCOUNT cpu;                  // every process of the run, ended ones included
    double cpu_last = 0;              // the last figure job_cpu_seconds gave
    // The client's suspension of the run: every thread of every process of
    // the run that it holds, whatever task started the process (see
    // hold_job_processes).
    THREAD_HOLD hold;
    bool held = false;                // the run is held now
    int sample_gap = 1;               // passes between two samples of the process list now
    int passes_to_sample = 0;         // passes left until the next one
    unsigned long group_total = 0;    // the run's group's count of processes ever in it, at the last pass
    unsigned long group_active = 0;   // and of those alive then
    bool own_cpu_told = false;        // the line about the system giving vorrin's own CPU time was written
};

struct RUN {
    JOB_DESC job;                 // read from job.xml
    APP_INIT_DATA init_data{};    // the runner's copy, taken once the runtime has started ($PROJECT_DIR)
    int nthreads = 1;             // --nthreads, 1 without it ($NTHREADS)
    bool nthreads_given = false;  // --nthreads came with a value: it, not the init data, sets the archive threads
    int ntasks_completed = 0;     // tasks that earlier runs finished, from the checkpoint
    double checkpoint_cpu = 0;    // job CPU seconds at the last checkpoint or task end
    double total_weight = 0;      // sum of the ordinary tasks' weights
    double weight_completed = 0;  // sum of the weights of the tasks before the current one
    bool resumed = false;         // an earlier run left the checkpoint file: this run is a restart
    int current_task = -1;        // index into job.tasks of the task running now; -1 between tasks
    RUN_STOP stop = RUN_STOP_NONE;  // the request that ended the run early; NONE when none did
    int stop_processes = 0;       // processes of the job alive when that request was taken
    std::string stop_during;      // the step outside the tasks that the request stopped ("the unpacking of in.zip"); empty: none
    std::string stop_next;        // what the next start does then ("unpacks the input archives again")
    RUN_CONTAINMENT containment;  // the run's process groups, CPU account and suspension (task_win.cpp)
};

// How a step ended.  RUN_GO_ON: the run goes on.  RUN_FINISH: main ends the
// run with quorl_finish(status), which tells the client.  RUN_EXIT: main
// ends it with the plain exit (no final status, no finish marker).  A step
// that ends the run has written its message to the log.
enum RUN_END_KIND { RUN_GO_ON, RUN_FINISH, RUN_EXIT };

struct RUN_END {
    RUN_END_KIND kind;  // what main does
    int status;         // the exit status for RUN_FINISH and RUN_EXIT
};

inline RUN_END run_go_on() { return RUN_END{RUN_GO_ON, 0}; }
inline RUN_END run_finish(int status) { return RUN_END{RUN_FINISH, status}; }
inline RUN_END run_exit(int status) { return RUN_END{RUN_EXIT, status}; }
