// slotsim's pieces shared between its commands (Windows tree only): the
// options of one simulated slot, the simulation itself with the hooks
// through which "slotsim run" watches it, and the commands' entry points.
#pragma once
#include <stddef.h>

#include <string>
#include <utility>
#include <vector>

enum {
    SLOTSIM_EXIT_USAGE = 2,         // usage error; the usage text went to stderr
    SLOTSIM_EXIT_START_FAILED = 3,  // slot, init data, segment or program could not be set up
    SLOTSIM_EXIT_JOB_PROBLEMS = 4,  // slotsim run: vorrin ended with 0, but the job file has problems
};

struct TIMED_MESSAGE {
    double at;         // seconds after the start
    std::string text;  // sent as is
};

// What slotsim does once a file appears in the slot (--on-file FILE:ACTION).
struct FILE_TRIGGER {
    std::string file;     // path relative to the slot
    std::string text;     // control message to send; empty for a kill
    bool kill = false;    // terminate the program (as --kill-at)
    bool kill_tree = false;  // terminate the program and its tree (as --kill-tree-at)
    bool fired = false;   // done; every trigger acts once
};

// One simulated slot and the program to run in it.
struct SIM_OPTIONS {
    std::string slot;                                        // slot directory; empty: a fresh temporary one
    std::string init_data_file;                              // copied as init_data.xml when not empty
    bool no_init_data = false;                               // write no init_data.xml
    std::vector<std::pair<std::string, std::string>> sets;   // --set NAME=VALUE, command-line order
    bool no_shm = false;                                     // no shared-memory segment
    bool global_shm = false;                                 // segment named Global\shm_NAME
    bool heartbeat = true;                                   // send heartbeats at all
    double heartbeat_stop = -1;                              // stop heartbeats at this second; < 0: never
    double heartbeat_every = 1;                              // heartbeat interval, s
    std::vector<TIMED_MESSAGE> control;                      // control timeline, sorted by time
    std::vector<TIMED_MESSAGE> heartbeat_msgs;               // literal heartbeat-channel texts, sorted
    std::vector<TIMED_MESSAGE> trickle_down;                 // trickle_down timeline, sorted
    std::vector<FILE_TRIGGER> on_file;                       // --on-file, command-line order
    std::string hold_status_until;                           // status channel unread until this slot file exists
    double kill_at = -1;                                     // TerminateProcess at this second; < 0: never
    double kill_tree_at = -1;                                // tree kill at this second; < 0: never
    double client_exit_at = -1;                              // end the stand-in client at this second; < 0: no stand-in
    double timeout = 300;                                    // tree kill and report after this many seconds
    double stray_wait = 2;                                   // longest wait for the job's processes to go, s
    std::string json_file;                                   // JSON event file; empty: none
    bool quiet = false;                                      // no readable event lines on stdout
    // The program's standard output and error go to this file (created
    // anew), its standard input reads nothing; empty: it gets slotsim's.
    std::string program_output;
    std::vector<std::string> program;                        // PROGRAM and ARGS
};

// What became of a simulated run.
struct SIM_RESULT {
    std::string slot;            // full path of the slot directory
    unsigned long code = 0;      // the program's full 32-bit exit code
    bool killed = false;         // --kill-at or --kill-tree-at ended it
    bool timed_out = false;      // --timeout ended it
    bool finish_called = false;  // quorl_finish_called exists after the end
    bool lockfile = false;       // quorl_lockfile exists after the end
    bool temporary_exit = false; // quorl_temporary_exit exists after the end
    size_t stray = 0;            // processes of the job alive after the end (then terminated)
    std::vector<std::string> stray_names;  // each of them as "PID IMAGE", in the job's order
    double wall = 0;             // seconds from the program's start to its end
    // The CPU seconds (user and kernel) that slotsim's job object counted for
    // every process of the run, the program's own included; -1 when it could
    // not be read.  Wine's job objects always count 0.
    double job_cpu = -1;
};

// Hooks of the simulation, called on its own thread between its rounds
// (about every 50 ms).  The defaults do nothing.
class SIM_OBSERVER {
public:
    virtual ~SIM_OBSERVER() {}
    // The slot is ready (init_data.xml written); the program is not started
    // yet.  False stops the simulation (it then returns
    // SLOTSIM_EXIT_START_FAILED); the observer has said why.
    virtual bool slot_ready(const std::string& slot) {
        (void)slot;
        return true;
    }
    // A status message arrived at second t.
    virtual void status(double t, const char* text) { (void)t; (void)text; }
    // A control message went out at second t.
    virtual void control_sent(double t, const std::string& text) { (void)t; (void)text; }
    // The program was terminated by slotsim (kill option or timeout).
    virtual void killed(double t, const char* why) { (void)t; (void)why; }
    // The stand-in client process was ended (--client-exit-at).
    virtual void client_ended(double t) { (void)t; }
    // Once per round; control texts appended to send_now go out as soon as
    // the channel is free, in order.
    virtual void tick(double t, std::vector<std::string>& send_now) { (void)t; (void)send_now; }
};

// Handles the simulation option at argv[i] (moving i past its value).
// Returns 1 when it was one, 0 when argv[i] is no simulation option, -1 on a
// bad or missing value with the reason in problem.
int parse_sim_option(int argc, char** argv, int& i, SIM_OPTIONS& o, std::string& problem);

// Why the options cannot go with --client-exit-at, or null when they can.
const char* client_exit_problem(const SIM_OPTIONS& o);

// Sorts the timelines; call once after the options are parsed.
void sort_timelines(SIM_OPTIONS& o);

// The command word with which slotsim starts a copy of itself as the
// stand-in client of --client-exit-at: that copy waits until it is ended.
#define SLOTSIM_STAND_IN_CLIENT "stand-in-client"

// Runs o.program in the slot as described above.  Returns 0 with *result
// filled once the program has run (whatever its exit code), or
// SLOTSIM_EXIT_USAGE / SLOTSIM_EXIT_START_FAILED after a message on stderr.
// Never leaves the program or its process tree running.
int simulate(SIM_OPTIONS& o, SIM_OBSERVER* observer, SIM_RESULT& result);

// "error 2: The system cannot find the file specified." for a system error
// code, on one line: slotsim's messages give the number and its meaning.
std::string error_text(unsigned long code);

struct JOB_DESC;

// One line for each element of job.xml that the runner's reader passed
// over, wherever it is (job_desc, a task or daemon, unzip_input,
// zip_output): where, the tag, a near name of that level ("did you mean
// <zip_output>?") or the level where that name belongs, and what the
// runner does with it (job_notes.cpp).
std::vector<std::string> passed_over_elements(const JOB_DESC& job);

// The problems that "slotsim check" lists for the job directory dir (the
// files named in with are copied in by slotsim run; restart: dir is the
// slot of an earlier run, whose input archives are gone, as the runner
// expects them to be), each worded as check words it; nothing is printed.
// Empty: none.  Reads job.xml with the runner's reader, in dir as working
// directory, which comes back after; what it read goes to *job and the
// reader's result to *reader_rc where they are not null (an empty job and
// ERR_OPEN_FAILED when dir cannot be entered).
std::vector<std::string> job_problems(const std::string& dir, const std::vector<std::string>& with, bool restart,
                                      JOB_DESC* job = nullptr, int* reader_rc = nullptr);

// "slotsim run ..." (run_win.cpp) and "slotsim check ..." (check_win.cpp): argv
// holds the words after the command's name (argv[0] is the first of them;
// argc may be 0).  Each returns slotsim's exit status.
int slotsim_run(int argc, char** argv);
int slotsim_check(int argc, char** argv);
// "slotsim selftest ..." (selftest_win.cpp): checks on this PC what Wine
// cannot show; 0 when no check failed, 1 when one did, 2 for a usage error.
int slotsim_selftest(int argc, char** argv);
