// One run of the job: the record that every step of the runner shares, and
// how a step that cannot go on tells main to end the run.  Only main ends
// the process; the runtime's own exits on a quit or an abort stay its own.
#pragma once
#include "records/init_data.h"
#include "runner/job.h"

#include <string>

// The run's status when a task ended with a non-zero exit code.
enum { RUNNER_EXIT_TASK_FAILED = 195 };

// Which of the client's requests ended the run before its end; the polling
// loop records it, main logs what the end took with it.
enum RUN_STOP { RUN_STOP_NONE, RUN_STOP_QUIT, RUN_STOP_ABORT, RUN_STOP_CLIENT_LOST };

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
