// The timer thread: every 100 ms it reads the client's heartbeat, control and
// trickle-down channels, once a second it checks that the client is alive and
// sends the optional status and notices.  Also the main thread's status
// calls and the critical section around a checkpoint write.
#include <windows.h>
#include <process.h>

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "diagnostics/exception_monitor.h"
#include "records/init_data.h"

#include "runtime/notices.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state.h"
#include "support/errors.h"
#include "support/processes.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/xml.h"

namespace {

const int HEARTBEAT_TICKS = 300;   // 30 s without a heartbeat: the client is gone
const int PROCESS_PROBE_TICKS = 100;  // the client's process is probed every 10 s

// Both threads may report on the status channel; the flag test and the write
// must be one step.
std::mutex g_status_send_lock;

// Suspends or resumes the activity: the main thread alone, or every thread
// of the process but the timer and the diagnostics' exempt threads.
void suspend_activity(bool resume) {
    RUNTIME_STATE& st = runtime_state();
    if (!st.options.suspend_all_threads) {
        if (resume) ResumeThread(st.main_thread);
        else SuspendThread(st.main_thread);
        return;
    }
    std::vector<unsigned int> pids(1, (unsigned int)GetCurrentProcessId());
    suspend_threads_of(pids, st.timer_thread_id.load(), resume, true);
}

void resume_if_suspended() {
    if (runtime_state().status.suspended.load()) suspend_activity(true);
}

// Converts the number right after tag in text; only a clean, finite value
// is stored.
void read_heartbeat_double(const char* text, const char* tag, std::atomic<double>& out) {
    const char* p = strstr(text, tag);
    if (!p) return;
    p += strlen(tag);
    char* end = nullptr;
    errno = 0;
    double v = strtod(p, &end);
    if (end == p || errno != 0 || !isfinite(v)) return;
    out.store(v);
}

void handle_heartbeat_channel(RUNTIME_STATE& st) {
    char buf[SHM_CHANNEL_SIZE];
    if (!st.shm->heartbeat.receive(buf)) return;
    st.status.network_suspended.store(0);
    if (strstr(buf, "<heartbeat/>")) st.heartbeat_deadline.store(st.ticks.load() + HEARTBEAT_TICKS);
    read_heartbeat_double(buf, "<wss>", st.status.wss);
    read_heartbeat_double(buf, "<max_wss>", st.status.max_wss);
    bool suspend_network = false;
    if (find_bool_value(buf, "suspend_network", suspend_network))
        st.status.network_suspended.store(suspend_network ? 1 : 0);
}

void handle_control_channel(RUNTIME_STATE& st) {
    char buf[SHM_CHANNEL_SIZE];
    if (!st.shm->control.receive(buf)) return;
    const bool act = st.options.act_on_control != 0;
    WaitForSingleObject(st.state_lock, INFINITE);
    if (strstr(buf, "<suspend/>")) {
        if (!act) {
            st.status.suspended.store(1);
        } else if (st.critical_depth.load() > 0) {
            st.suspend_pending.store(true);
        } else if (!st.status.suspended.load()) {
            // A second suspend must not raise the thread's suspend count
            // again: one resume has to undo it.
            st.status.suspended.store(1);
            st.suspend_pending.store(false);
            suspend_activity(false);
        }
    }
    if (strstr(buf, "<resume/>")) {
        if (act) {
            if (st.status.suspended.load()) suspend_activity(true);
            else st.suspend_pending.store(false);
        }
        st.status.suspended.store(0);
    }
    if (st.status.quit_requested.load() || strstr(buf, "<quit/>")) {
        st.status.quit_requested.store(1);
        if (st.critical_depth.load() == 0 && act) {
            resume_if_suspended();
            runtime_exit(0);  // ends the process with state_lock held; nothing waits on it
        }
    }
    if (st.status.abort_requested.load() || strstr(buf, "<abort/>")) {
        st.status.abort_requested.store(1);
        if (st.critical_depth.load() == 0 && act) {
            // The breakpoint makes the exception monitor write a crash report
            // with every thread's stack and end the process as aborted.
            diagnostics_mark_aborted();
            DebugBreak();
            // Survived (a debugger took it): end the run ourselves.
            ReleaseMutex(st.state_lock);
            resume_if_suspended();
            runtime_exit(194);
        }
    }
    if (strstr(buf, "<reread_app_info/>")) st.status.reread_app_info.store(1);
    if (strstr(buf, "<network_available/>")) st.network_available.store(true);
    ReleaseMutex(st.state_lock);
}

// A suspend that arrived inside a critical section, once the section has
// ended (only used when every thread is suspended; see quorl_checkpoint_completed).
void take_pending_suspend(RUNTIME_STATE& st) {
    if (!st.suspend_pending.load() || st.critical_depth.load() > 0) return;
    WaitForSingleObject(st.state_lock, INFINITE);
    if (st.suspend_pending.load() && st.critical_depth.load() == 0) {
        st.suspend_pending.store(false);
        if (!st.status.suspended.load()) {
            st.status.suspended.store(1);
            suspend_activity(false);
        }
    }
    ReleaseMutex(st.state_lock);
}

// True when the client is gone.
bool client_lost_check(RUNTIME_STATE& st) {
    char prefix[LOG_PREFIX_SIZE];
    int ticks = st.ticks.load();
    int client_pid = slot_init_data().client_pid;
    if (client_pid != 0) {
        if (ticks % PROCESS_PROBE_TICKS != 0) return false;
        HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, (DWORD)client_pid);
        bool alive = h != nullptr;
        if (h) {
            // A handle that someone else still holds keeps an ended process
            // openable; its exit code tells it apart from a live one.
            DWORD code = STILL_ACTIVE;
            if (GetExitCodeProcess(h, &code) && code != STILL_ACTIVE) alive = false;
            CloseHandle(h);
        }
        if (alive) return false;
        fprintf(stderr, "%s QUORL client no longer exists - exiting\n", log_prefix(prefix, sizeof prefix));
        return true;
    }
    if (ticks <= st.heartbeat_deadline.load()) return false;
    fprintf(stderr, "%s No heartbeat from client for 30 sec - exiting\n", log_prefix(prefix, sizeof prefix));
    return true;
}

unsigned __stdcall timer_thread_main(void*) {
    RUNTIME_STATE& st = runtime_state();
    for (;;) {
        Sleep(100);
        timer_tick();
        if (st.status.suspended.load() == 0) st.run_ticks.fetch_add(1);
    }
    return 0;
}

}  // namespace

double own_cpu_seconds() {
    double seconds = 0;
    if (process_cpu_seconds(GetCurrentProcess(), seconds) == 0) return seconds;
    return runtime_state().run_ticks.load() * 0.1;
}

bool send_status_text(const char* text) {
    RUNTIME_STATE& st = runtime_state();
    if (!st.shm) return false;
    std::lock_guard<std::mutex> hold(g_status_send_lock);
    return st.shm->status.send(text);
}

bool send_timer_status(double cpu_time, double checkpoint_cpu_time) {
    RUNTIME_STATE& st = runtime_state();
    char text[512];
    int n = snprintf(text, sizeof text,
                     "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
                     cpu_time, checkpoint_cpu_time);
    double fd = st.fraction_done.load();
    if (fd >= 0 && n > 0 && (size_t)n < sizeof text) {
        const APP_INIT_DATA& aid = slot_init_data();
        double scaled = aid.fraction_done_start + fd * (aid.fraction_done_end - aid.fraction_done_start);
        snprintf(text + n, sizeof text - n, "<fraction_done>%e</fraction_done>\n", scaled);
    }
    return send_status_text(text);
}

void timer_tick() {
    RUNTIME_STATE& st = runtime_state();
    char prefix[LOG_PREFIX_SIZE];
    if (st.timer_stopped.load()) return;
    if (st.finishing.load()) {
        // The process's own CPU time is the application's time only when the
        // application does its work itself.  A program that reports the time
        // of the work it runs elsewhere (the job runner reports its tasks')
        // would otherwise see its last report replaced by a far smaller
        // figure in the final status, and the client would record that.
        double cpu = std::max(own_cpu_seconds() + st.initial_cpu_time.load(), st.reported_cpu_time.load());
        double checkpoint_cpu =
            std::max(st.last_checkpoint_cpu_time.load(), st.reported_checkpoint_cpu_time.load());
        st.last_cpu_time.store(cpu);
        // The final status matters to the client (fraction 1, last CPU time):
        // when the channel still holds an unread report, try again at the
        // next tick; quorl_finish stops the timer after its pause anyway.
        if (st.standalone.load() || send_timer_status(cpu, checkpoint_cpu)) st.timer_stopped.store(true);
        return;
    }
    int ticks = st.ticks.fetch_add(1) + 1;

    if (st.shm) {
        if (st.options.watch_client) handle_heartbeat_channel(st);
        if (st.options.read_trickle_down) trickle_down_step(st.shm);
        if (st.options.read_control) handle_control_channel(st);
    }
    if (st.options.act_on_control && st.options.suspend_all_threads) take_pending_suspend(st);
    if (ticks % 10 != 0) return;

    if (st.critical_depth.load() == 0 && st.options.watch_client && client_lost_check(st)) {
        fprintf(stderr, "%s timer handler: client dead, exiting\n", log_prefix(prefix, sizeof prefix));
        if (st.options.act_on_control) {
            resume_if_suspended();
            runtime_exit(0);
        }
        st.status.client_lost.store(1);
    }
    if (st.options.timer_sends_status && st.status.suspended.load() == 0) {
        double cpu = own_cpu_seconds() + st.initial_cpu_time.load();
        st.last_cpu_time.store(cpu);
        send_timer_status(cpu, st.last_checkpoint_cpu_time.load());  // a full channel drops it
    }
    if (st.options.send_trickle_notices && !st.standalone.load()) trickle_up_notice_step(st.shm);
}

int start_timer_thread() {
    RUNTIME_STATE& st = runtime_state();
    char prefix[LOG_PREFIX_SIZE];
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, GetCurrentThread(), self, &st.main_thread, 0, FALSE, DUPLICATE_SAME_ACCESS))
        st.main_thread = nullptr;
    unsigned thread_id = 0;
    uintptr_t h = _beginthreadex(nullptr, 0, timer_thread_main, nullptr, 0, &thread_id);
    if (h == 0) {
        int err = errno;
        fprintf(stderr, "%s start_timer_thread(): CreateThread() failed, errno %d\n",
                log_prefix(prefix, sizeof prefix), err);
        return err;
    }
    st.timer_thread_id.store(thread_id);
    CloseHandle((HANDLE)h);  // the thread runs until the process ends; nobody joins it
    if (!st.options.keep_normal_priority) SetThreadPriority(st.main_thread, THREAD_PRIORITY_IDLE);
    return 0;
}

int quorl_get_status(RUNTIME_STATUS& out) {
    const SHARED_STATUS& s = runtime_state().status;
    out.client_lost = s.client_lost.load();
    out.suspended = s.suspended.load();
    out.quit_requested = s.quit_requested.load();
    out.reread_app_info = s.reread_app_info.load();
    out.abort_requested = s.abort_requested.load();
    out.wss = s.wss.load();
    out.max_wss = s.max_wss.load();
    out.network_suspended = s.network_suspended.load();
    return 0;
}

// Raises a to v unless it is already larger.  Only the main thread reports,
// so a plain load and store suffice; NaN never replaces a number.
static void store_max(std::atomic<double>& a, double v) {
    if (v > a.load()) a.store(v);
}

int quorl_report_app_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    RUNTIME_STATE& st = runtime_state();
    if (st.standalone.load() || !st.shm) return 0;
    store_max(st.reported_cpu_time, cpu_time);
    store_max(st.reported_checkpoint_cpu_time, checkpoint_cpu_time);
    char text[512];
    snprintf(text, sizeof text,
             "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, fraction_done);
    return send_status_text(text) ? 0 : ERR_WRITE_FAILED;
}

void quorl_begin_critical_section() {
    runtime_state().critical_depth.fetch_add(1);
}

void quorl_checkpoint_completed() {
    RUNTIME_STATE& st = runtime_state();
    double cpu = own_cpu_seconds() + slot_init_data().wu_cpu_time;
    st.last_cpu_time.store(cpu);
    st.last_checkpoint_cpu_time.store(cpu);
    int depth = st.critical_depth.fetch_sub(1) - 1;
    if (depth < 0) {
        st.critical_depth.store(0);
        depth = 0;
    }
    if (depth > 0) return;
    // Deferred requests end the run now, whatever act_on_control says: the
    // checkpoint is safely written.
    if (st.status.quit_requested.load()) runtime_exit(0);
    if (st.status.abort_requested.load()) runtime_exit(194);
    // With every thread to stop, the main thread would suspend itself half
    // way through the list; the timer thread takes the pending suspend over
    // at its next tick instead (take_pending_suspend).
    if (st.options.act_on_control && !st.options.suspend_all_threads) {
        WaitForSingleObject(st.state_lock, INFINITE);
        if (st.suspend_pending.load()) {
            st.suspend_pending.store(false);
            st.status.suspended.store(1);
            ReleaseMutex(st.state_lock);
            suspend_activity(false);
        } else {
            ReleaseMutex(st.state_lock);
        }
    }
}
