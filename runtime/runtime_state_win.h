// The runtime's process-wide state (internal to runtime/ and its tests).
// One instance lives until the process ends.  The main thread and the timer
// thread share these fields without a lock: each is one aligned 32- or 64-bit
// atomic, so a reader may see a mix of old and new fields but never a torn
// value.  state_lock only serialises control handling against the suspend
// hand-over at the end of a critical section.
#pragma once
#include <windows.h>

#include <atomic>
#include <stdint.h>

#include "runtime/runtime.h"
#include "runtime/shm.h"
#include "support/files.h"
#include "support/slot_files.h"

// Timer ticks (a tenth of a second each) without a heartbeat after which the
// client is taken for gone: 30 s.  The first deadline is set at start-up,
// each heartbeat moves it on.
const int32_t HEARTBEAT_TICKS = 300;

// RUNTIME_STATUS as shared atomics; quorl_get_status copies it field by field.
struct SHARED_STATUS {
    std::atomic<int32_t> client_lost{0};
    std::atomic<int32_t> suspended{0};
    std::atomic<int32_t> quit_requested{0};
    std::atomic<int32_t> reread_app_info{0};
    std::atomic<int32_t> abort_requested{0};
    std::atomic<double> wss{0};
    std::atomic<double> max_wss{0};
    std::atomic<int32_t> network_suspended{0};
};

struct RUNTIME_STATE {
    RUNTIME_OPTIONS options{};                    // the caller's switches, copied at start-up
    SHARED_STATUS status;                         // what the client asked for
    std::atomic<bool> standalone{false};          // no client to talk to
    HANDLE shm_mapping = nullptr;                 // the opened mapping; never closed
    CLIENT_SHM* shm = nullptr;                    // the mapped view; null when not attached
    std::atomic<bool> finishing{false};           // quorl_finish asks the timer for the final status
    std::atomic<bool> timer_stopped{false};       // the tick handler does nothing any more
    std::atomic<int32_t> ticks{0};                // timer ticks handled
    std::atomic<int32_t> run_ticks{0};            // timer ticks while not suspended
    std::atomic<int32_t> heartbeat_deadline{0};   // tick after which a missing heartbeat means lost
    std::atomic<double> initial_cpu_time{0};      // CPU time of earlier runs (wu_cpu_time)
    std::atomic<double> last_cpu_time{0};         // CPU time at the last report
    std::atomic<double> last_checkpoint_cpu_time{0};  // CPU seconds, earlier runs included, at the last checkpoint
    std::atomic<double> reported_cpu_time{0};     // largest CPU time the application reported itself
    std::atomic<double> reported_checkpoint_cpu_time{0};  // the same for its checkpoint CPU time
    std::atomic<double> fraction_done{0};         // -1 unknown after start-up; 1 in quorl_finish
    std::atomic<int32_t> critical_depth{0};       // nesting of critical sections
    std::atomic<bool> suspend_pending{false};     // a suspend waits for the critical section's end
    std::atomic<bool> network_available{true};    // "<network_available/>" seen (nothing reads it)
    HANDLE main_thread = nullptr;                 // real handle of the thread that started us
    HANDLE client_process = nullptr;              // the client's process, opened once at start-up; null when not
    int32_t client_watch = 0;                     // CLIENT_WATCH fixed at start-up, before the timer starts
    std::atomic<DWORD> timer_thread_id{0};        // set when the timer starts; a suspension leaves that thread running
    HANDLE state_lock = nullptr;                  // unnamed, unowned mutex
    HANDLE request_event = nullptr;               // auto-reset; signalled when a request is recorded
    bool early_read = false;                      // quorl_early_status read the init data and attached
    int early_init_data = 0;                      // what that read of the init data gave
    LOCK_FILE slot_lock;                          // LOCKFILE_NAME, held while owns_slot
};
static_assert(std::atomic<int32_t>::is_always_lock_free, "32-bit fields are lock-free");
static_assert(std::atomic<double>::is_always_lock_free, "64-bit fields are lock-free");

RUNTIME_STATE& runtime_state();

// Timer thread (timer_win.cpp).
// Creates the timer thread; 0, or the C library's error number.
int start_timer_thread();
// One tick of the timer (exposed for the tests' in-process use).
void timer_tick();
// Own CPU time: the process's kernel plus user time, or run_ticks x 0.1 s
// when the system cannot tell.
double own_cpu_seconds();
// Sends the timer status (CPU time, checkpoint CPU time and, when known, the
// fraction scaled into the init data's range).  False when the channel was full.
bool send_timer_status(double cpu_time, double checkpoint_cpu_time);
// Sends one text on the status channel; the flag test and the write are one
// step under a process-local lock because two threads may report.
bool send_status_text(const char* text);
// Opens the client's process (client_pid of the init data) for the alive
// check, once, and keeps the handle until the process ends; sets
// client_process and client_watch.  Call before start_timer_thread.
void open_client_process();

// Suspension (suspend_win.cpp).
// Suspends the activity: the main thread alone, or with suspend_all_threads
// every thread of the process but the timer's, the caller and the
// diagnostics' exempt threads; resume_activity lets it run again.  A
// suspension lists and opens the threads before it stops the first of them;
// the resume restarts that same list.  Neither allocates nor takes a lock
// while threads are stopped.
void suspend_activity();
void resume_activity();
// True from just before a suspension stops its first thread until the
// resume has restarted the last one.  Meanwhile the timer thread must do
// nothing that may take a lock (heap, C streams, number conversion,
// mutexes that application threads take): a stopped thread may hold it.
bool activity_held();
