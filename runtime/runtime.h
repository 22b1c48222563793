// The client runtime: the layer through which a program behaves as a
// well-formed application towards the volunteer-computing client (start-up
// with the slot lock, the timer thread with heartbeat and control messages,
// status reports, the finish marker and the one orderly exit path).
#pragma once
#include <stdint.h>

// Switches for quorl_init_options; each 0 (off) or non-zero (on).
struct RUNTIME_OPTIONS {
    int32_t keep_normal_priority;      // main thread keeps its priority (else idle once the timer runs)
    int32_t owns_slot;                 // take the slot lock; write the finish marker on success
    int32_t watch_client;              // read heartbeats and check that the client is alive
    int32_t send_trickle_notices;      // announce new trickle-up messages and upload files
    int32_t read_trickle_down;         // the timer takes the client's trickle-down and upload-status messages
    int32_t read_control;              // record suspend, resume, quit and abort requests
    int32_t timer_sends_status;        // the timer thread sends a status message every second
    int32_t act_on_control;            // the runtime itself suspends, resumes or ends the process
    int32_t suspend_all_threads;       // a suspension stops every thread but the timer's
    int32_t kill_descendants_on_exit;  // runtime_exit kills every descendant process first
};
static_assert(sizeof(RUNTIME_OPTIONS) == 40, "ten int32 switches");

// What the client asked for, as last seen by the timer thread.
struct RUNTIME_STATUS {
    int32_t client_lost;        // the alive check failed (act_on_control off)
    int32_t suspended;          // "<suspend/>" sets, "<resume/>" clears
    int32_t quit_requested;     // "<quit/>"
    int32_t reread_app_info;    // "<reread_app_info/>"; never cleared
    int32_t abort_requested;    // "<abort/>"
    double wss;                 // heartbeat <wss>, bytes
    double max_wss;             // heartbeat <max_wss>, bytes
    int32_t network_suspended;  // heartbeat suspend_network; reset by every heartbeat
};

// The exit status of an abort request that arrived while a checkpoint was
// being written: the run ends with it once the critical section is left.
// An abort outside the section ends the process through a crash report
// instead; only when that breakpoint is survived (a debugger took it) does
// the timer thread exit with this status too.
enum { RUNTIME_EXIT_ABORTED_IN_CHECKPOINT = 194 };

// Start-up: diagnostics, slot lock, init data, shared memory, timer thread.
// Returns 0, the diagnostics initialiser's error, -112 when init_data.xml
// holds a text longer than its field (after the line that names it; the
// slot lock is held, runtime_exit releases it), or the C library's error
// number when the timer thread cannot be created.
int quorl_init_options(const RUNTIME_OPTIONS& options);

// Ends the run: fraction done 1, final status by the timer thread during a
// 2-second pause, finish marker on status 0, then runtime_exit(status).
[[noreturn]] void quorl_finish(int status);

// The one orderly exit: releases the slot lock, optionally kills the
// descendants, shuts the diagnostics down, flushes the C streams, terminates.
[[noreturn]] void runtime_exit(int code);

// Copies the status fields (no lock; fields may mix old and new).  Returns 0.
int quorl_get_status(RUNTIME_STATUS& out);

// An event (a HANDLE) that the timer thread signals each time it has
// recorded something the client asks or a change of it: a control message
// (suspend, resume, quit, abort), the loss of the client.  A caller waits
// on it beside its own objects and then reads quorl_get_status, so that a
// request takes effect within the timer's tick instead of at the caller's
// next round.  Auto-reset: a wait that returns takes the signal; a request
// that comes while the caller works signals again.  Null before
// quorl_init_options; owned by the runtime, never closed.
void* quorl_request_event();

// For a step that runs before quorl_init_options (the unpacking of the
// input archives): reads the client's control channel as the timer thread
// would and records what it holds, so that a quit or an abort can stop the
// step; quorl_init_options keeps what was recorded (a suspend stays
// suspended) and takes the init data and the shared memory over from the
// first call, which reads init_data.xml and attaches the segment.  Its
// messages (a missing init data) are the runtime's start's, written once.
// Safe from several threads at once.  Once the runtime runs it is
// quorl_get_status.  Fills out; 0, or -1 when there is no channel to read
// (no init data, no segment: out is all zeros).
int quorl_early_status(RUNTIME_STATUS& out);

// Sends CPU time, checkpoint CPU time and fraction done on the status
// channel.  fraction_done is of this run's work (0 to 1) and goes out scaled
// into the init data's fraction_done_start to fraction_done_end, as the
// final status's 1 does.  0 (also in standalone mode), or -103 when the
// channel still held an unread message (the report is dropped).
int quorl_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);

// Critical section around a checkpoint write: while inside, the client is not
// checked for being alive, and quit/abort are deferred to its end.
void quorl_begin_critical_section();
// Leaves it; exits with 0 (quit) or RUNTIME_EXIT_ABORTED_IN_CHECKPOINT
// (abort) when one was requested.  Right before such an exit, before_exit
// (when not null) is called on this thread with the request ("quit" or
// "abort") and the exit status, so that the caller can log what the exit
// ends; it must not return into the runner's work (it is only told).
typedef void (*CHECKPOINT_EXIT_NOTICE)(const char* request, int status);
void quorl_checkpoint_completed(CHECKPOINT_EXIT_NOTICE before_exit = nullptr);

// The interface version marker, kept in the program image for outside readers.
extern const char* quorl_api_version;
