// Suspension of the application on the client's request: the main thread
// alone, or every thread of the process but the timer's and the
// diagnostics' exempt threads.
//
// A suspended thread may be stopped anywhere, also inside the heap's lock,
// a C stream's lock or the C library's number-conversion lock.  Whatever
// runs while threads are stopped must therefore take no such lock: one
// that a stopped thread holds would block the timer thread for good, and
// with it every resume, quit and client-loss check.  So the list of threads
// is built and every thread opened before the first one stops; stopping,
// and later resuming them from that same list, are system calls alone; the
// list lives in fixed storage and its handles are closed only once every
// thread runs again.
#include <windows.h>

#include <atomic>
#include <stdio.h>
#include <string.h>

#include "diagnostics/exception_monitor.h"
#include "diagnostics/thread_registry.h"
#include "runtime/runtime_state_win.h"
#include "support/log.h"
#include "support/system_lists.h"

namespace {

// Threads one suspension can hold.  A process with more threads keeps the
// rest running; no real application comes near it, and fixed storage keeps
// the heap out of the suspension.
enum { HELD_THREADS_MAX = 1024 };

// Only the timer thread stops every thread, so only it touches the list.
HANDLE g_held[HELD_THREADS_MAX];
int g_held_count = 0;
std::atomic<bool> g_activity_held{false};

struct HOLD_WALK {
    DWORD self_process;    // this process: only its threads are held
    DWORD self_thread;     // the caller, never held
    DWORD skip_thread_id;  // another thread left running (the timer's)
};

bool open_thread_to_hold(void* context, unsigned int owner, unsigned int tid) {
    const HOLD_WALK& w = *(const HOLD_WALK*)context;
    if (owner != w.self_process) return true;
    if (tid == w.skip_thread_id || tid == w.self_thread) return true;
    if (is_thread_exempt(tid)) return true;
    if (g_held_count >= HELD_THREADS_MAX) return false;
    HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, tid);
    if (t) g_held[g_held_count++] = t;
    return true;
}

// Opens every thread of this process but the caller, skip_thread_id and
// the exempt ones for suspension into g_held.  Runs while no thread is
// stopped yet, so the snapshot, the registry's lock and the messages are
// safe here.  A failed snapshot leaves the list empty.
void open_threads_to_hold(DWORD skip_thread_id) {
    g_held_count = 0;
    HOLD_WALK walk = {GetCurrentProcessId(), GetCurrentThreadId(), skip_thread_id};
    const char* failed = "";
    if (walk_system_threads(open_thread_to_hold, &walk, &failed) != 0) log_printf("%s failed\n", failed);
}

}  // namespace

bool activity_held() { return g_activity_held.load(); }

namespace {

// A crash report while the threads are held (the client's abort comes as
// a breakpoint on the timer thread, which holds the list then) first lets
// them go: one may be stopped inside the heap's lock, which the report
// takes before it stops them again for their stacks.  System calls alone.
void release_for_report() {
    if (!g_activity_held.load()) return;
    RUNTIME_STATE& st = runtime_state();
    if (!st.options.suspend_all_threads) {
        ResumeThread(st.main_thread);
    } else {
        for (int i = 0; i < g_held_count; i++) ResumeThread(g_held[i]);
    }
    g_activity_held.store(false);
}

}  // namespace

void suspend_activity() {
    RUNTIME_STATE& st = runtime_state();
    diagnostics_on_report(release_for_report);
    if (!st.options.suspend_all_threads) {
        g_activity_held.store(true);
        SuspendThread(st.main_thread);
        return;
    }
    open_threads_to_hold(st.timer_thread_id.load());
    g_activity_held.store(true);
    for (int i = 0; i < g_held_count; i++) SuspendThread(g_held[i]);
}

void resume_activity() {
    RUNTIME_STATE& st = runtime_state();
    if (!st.options.suspend_all_threads) {
        ResumeThread(st.main_thread);
        g_activity_held.store(false);
        return;
    }
    for (int i = 0; i < g_held_count; i++) ResumeThread(g_held[i]);
    g_activity_held.store(false);
    // Every thread runs again: closing is safe now.
    for (int i = 0; i < g_held_count; i++) CloseHandle(g_held[i]);
    g_held_count = 0;
}
