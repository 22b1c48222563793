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

#include "diagnostics/exception_monitor.h"
#include "records/init_data.h"

#include "runtime/client_watch.h"
#include "runtime/notices.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state_win.h"
#include "runtime/shm.h"
#include "support/errors.h"
#include "support/log.h"
#include "support/processes.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/xml.h"

namespace {

// Both threads may report on the status channel; the flag test and the write
// must be one step.
std::mutex g_status_send_lock;

// Heartbeats taken while the activity is held (see suspend_win.cpp).  Reading
// their figures means strtod and snprintf, which may take the C library's
// locks that a stopped thread may hold; so the texts wait here and their
// figures are read at the first heartbeat check after the resume, before
// any newer heartbeat.  Nobody can ask for the figures meanwhile: the
// application's threads are the ones held.  Only the timer thread touches
// this.
struct DEFERRED_HEARTBEAT {
    bool waiting;                    // a heartbeat came while the activity was held
    char wss[SHM_CHANNEL_SIZE];      // the last of them that holds "<wss>"; empty when none
    char max_wss[SHM_CHANNEL_SIZE];  // the last of them that holds "<max_wss>"; empty when none
    char last[SHM_CHANNEL_SIZE];     // the last of them (suspend_network)
};
DEFERRED_HEARTBEAT g_deferred_heartbeat;

void resume_if_suspended() {
    if (runtime_state().status.suspended.load()) resume_activity();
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

// The figures of the heartbeats that came while the activity was held, as
// if each had been read on arrival (the last one that carried a figure
// gives it; a figure that is no clean number there leaves the one from
// before the suspension).
void read_deferred_heartbeat(RUNTIME_STATE& st) {
    DEFERRED_HEARTBEAT& d = g_deferred_heartbeat;
    read_heartbeat_double(d.wss, "<wss>", st.status.wss);
    read_heartbeat_double(d.max_wss, "<max_wss>", st.status.max_wss);
    bool suspend_network = false;
    if (find_bool_value(d.last, "suspend_network", suspend_network))
        st.status.network_suspended.store(suspend_network ? 1 : 0);
    d.waiting = false;
    d.wss[0] = '\0';
    d.max_wss[0] = '\0';
    d.last[0] = '\0';
}

void handle_heartbeat_channel(RUNTIME_STATE& st) {
    DEFERRED_HEARTBEAT& d = g_deferred_heartbeat;
    if (d.waiting && !activity_held()) read_deferred_heartbeat(st);
    char buf[SHM_CHANNEL_SIZE];
    if (!st.shm->heartbeat.receive(buf)) return;
    st.status.network_suspended.store(0);
    if (strstr(buf, "<heartbeat/>")) st.heartbeat_deadline.store(st.ticks.load() + HEARTBEAT_TICKS);
    if (activity_held()) {
        d.waiting = true;
        if (strstr(buf, "<wss>")) memcpy(d.wss, buf, sizeof buf);
        if (strstr(buf, "<max_wss>")) memcpy(d.max_wss, buf, sizeof buf);
        memcpy(d.last, buf, sizeof buf);
        return;
    }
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
            suspend_activity();
        }
    }
    if (strstr(buf, "<resume/>")) {
        if (act) {
            if (st.status.suspended.load()) resume_activity();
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
            runtime_exit(RUNTIME_EXIT_ABORTED_IN_CHECKPOINT);
        }
    }
    if (strstr(buf, "<reread_app_info/>")) st.status.reread_app_info.store(1);
    if (strstr(buf, "<network_available/>")) st.network_available.store(true);
    ReleaseMutex(st.state_lock);
    // The caller that waits on it reads the status now instead of at its
    // next round.
    if (st.request_event) SetEvent(st.request_event);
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
            suspend_activity();
        }
    }
    ReleaseMutex(st.state_lock);
}

// Whether the client is still there; writes nothing (see timer_tick).  The
// kept handle names the client's own process object: once that has ended
// it stays signalled, also when its id has gone to a new process since.
CLIENT_VERDICT client_lost_check(RUNTIME_STATE& st) {
    CLIENT_WATCH watch = (CLIENT_WATCH)st.client_watch;
    bool ended = watch == WATCH_PROCESS && WaitForSingleObject(st.client_process, 0) == WAIT_OBJECT_0;
    return client_verdict(watch, st.ticks.load(), st.heartbeat_deadline.load(), ended);
}

// A fraction of this run's work (0 to 1) as a fraction of the whole
// result: the init data's fraction_done_start to fraction_done_end.  Every
// report goes through here, the application's and the timer's alike, so
// that the client never sees progress go back at the final status.
double scaled_fraction(double fraction) {
    const APP_INIT_DATA& aid = slot_init_data();
    double f = aid.fraction_done_start + fraction * (aid.fraction_done_end - aid.fraction_done_start);
    // The client is told a finite fraction in [0, 1], whatever it was
    // handed (NaN included).
    if (!(f >= 0)) return 0;
    return f > 1 ? 1 : f;
}

// A CPU figure for the client: a finite number of seconds >= 0; anything
// else gives way to fallback (the last figure sent, or 0).
double sound_seconds(double seconds, double fallback) {
    if (isfinite(seconds) && seconds >= 0) return seconds;
    return isfinite(fallback) && fallback >= 0 ? fallback : 0;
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
                     sound_seconds(cpu_time, st.reported_cpu_time.load()),
                     sound_seconds(checkpoint_cpu_time, st.reported_checkpoint_cpu_time.load()));
    double fd = st.fraction_done.load();
    if (fd >= 0 && n > 0 && (size_t)n < sizeof text)
        snprintf(text + n, sizeof text - n, "<fraction_done>%e</fraction_done>\n", scaled_fraction(fd));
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
        // The upload-status scan opens files and allocates: while the
        // activity is held the message stays in its channel until the resume.
        if (st.options.read_trickle_down && !activity_held()) trickle_down_step(st.shm);
        if (st.options.read_control) handle_control_channel(st);
    }
    if (st.options.act_on_control && st.options.suspend_all_threads) take_pending_suspend(st);
    if (ticks % 10 != 0) return;

    CLIENT_VERDICT verdict = CLIENT_ALIVE;
    if (st.critical_depth.load() == 0 && st.options.watch_client) verdict = client_lost_check(st);
    if (verdict != CLIENT_ALIVE) {
        // Resume before writing anything: a suspended thread may have been
        // stopped inside a write to stderr, holding the stream's lock, and
        // the lines below would wait for it forever; the process, and with
        // it the slot lock, would never end.
        if (st.options.act_on_control) resume_if_suspended();
        if (verdict == CLIENT_PROCESS_GONE)
            log_printf("%s QUORL client no longer exists - exiting\n", log_prefix(prefix, sizeof prefix));
        else
            log_printf("%s No heartbeat from client for 30 sec - exiting\n", log_prefix(prefix, sizeof prefix));
        log_printf("%s timer handler: client dead, exiting\n", log_prefix(prefix, sizeof prefix));
        if (st.options.act_on_control) runtime_exit(0);
        st.status.client_lost.store(1);
        if (st.request_event) SetEvent(st.request_event);
    }
    if (st.options.timer_sends_status && st.status.suspended.load() == 0) {
        double cpu = own_cpu_seconds() + st.initial_cpu_time.load();
        st.last_cpu_time.store(cpu);
        send_timer_status(cpu, st.last_checkpoint_cpu_time.load());  // a full channel drops it
    }
    if (st.options.send_trickle_notices && !st.standalone.load()) trickle_up_notice_step(st.shm);
}

void open_client_process() {
    RUNTIME_STATE& st = runtime_state();
    int client_pid = slot_init_data().client_pid;
    if (st.client_process) CloseHandle(st.client_process);
    st.client_process = nullptr;
    DWORD open_error = 0;
    if (st.options.watch_client && client_pid != 0) {
        // Only what the check needs: waiting on the handle, and the limited
        // query right rather than the full one, which a process at a higher
        // integrity level (an elevated client) refuses to ours.
        st.client_process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, (DWORD)client_pid);
        if (!st.client_process) open_error = GetLastError();
    }
    st.client_watch = client_watch_for(client_pid, st.client_process != nullptr, open_error);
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
        log_printf("%s start_timer_thread(): CreateThread() failed, errno %d\n",
                   log_prefix(prefix, sizeof prefix), err);
        return err;
    }
    st.timer_thread_id.store(thread_id);
    CloseHandle((HANDLE)h);  // the thread runs until the process ends; nobody joins it
    if (!st.options.keep_normal_priority) SetThreadPriority(st.main_thread, THREAD_PRIORITY_IDLE);
    return 0;
}

void* quorl_request_event() { return runtime_state().request_event; }

int quorl_early_status(RUNTIME_STATUS& out) {
    RUNTIME_STATE& st = runtime_state();
    // Once the timer runs, it alone reads the channel.
    if (st.timer_thread_id.load() != 0) return quorl_get_status(out);
    // The archive workers may ask at once; the channel has one reader.
    static std::mutex early_lock;
    std::lock_guard<std::mutex> hold(early_lock);
    if (st.timer_thread_id.load() != 0) return quorl_get_status(out);
    if (!st.early_read) {
        st.early_read = true;
        st.early_init_data = read_slot_init_data();
        char name[SHM_NAME_MAX];
        void* mapping = nullptr;
        CLIENT_SHM* view = nullptr;
        // A failure is the runtime start's to tell, once.
        if (st.early_init_data == 0 && make_shm_name(slot_init_data().comm_obj_name, name, sizeof name) == 0 &&
            attach_client_shm(name, mapping, view) == 0) {
            st.shm_mapping = mapping;
            st.shm = view;
        }
        if (!st.state_lock) st.state_lock = CreateMutexW(nullptr, FALSE, nullptr);
    }
    if (!st.shm) {
        memset(&out, 0, sizeof out);
        return -1;
    }
    // No switch is set yet: the message is only recorded.
    handle_control_channel(st);
    return quorl_get_status(out);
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
    // A figure that is no finite number of seconds is never passed on: the
    // last sound one stands in for it.
    cpu_time = sound_seconds(cpu_time, st.reported_cpu_time.load());
    checkpoint_cpu_time = sound_seconds(checkpoint_cpu_time, st.reported_checkpoint_cpu_time.load());
    store_max(st.reported_cpu_time, cpu_time);
    store_max(st.reported_checkpoint_cpu_time, checkpoint_cpu_time);
    char text[512];
    snprintf(text, sizeof text,
             "<current_cpu_time>%e</current_cpu_time>\n<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n"
             "<fraction_done>%e</fraction_done>\n",
             cpu_time, checkpoint_cpu_time, scaled_fraction(fraction_done));
    return send_status_text(text) ? 0 : ERR_WRITE_FAILED;
}

void quorl_begin_critical_section() {
    runtime_state().critical_depth.fetch_add(1);
}

void quorl_checkpoint_completed(CHECKPOINT_EXIT_NOTICE before_exit) {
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
    // Each flag is read once, so that the notice tells the request that
    // the exit then takes.
    if (st.status.quit_requested.load()) {
        if (before_exit) before_exit("quit", 0);
        runtime_exit(0);
    }
    if (st.status.abort_requested.load()) {
        if (before_exit) before_exit("abort", RUNTIME_EXIT_ABORTED_IN_CHECKPOINT);
        runtime_exit(RUNTIME_EXIT_ABORTED_IN_CHECKPOINT);
    }
    // With every thread to stop, the main thread would suspend itself half
    // way through the list; the timer thread takes the pending suspend over
    // at its next tick instead (take_pending_suspend).
    if (st.options.act_on_control && !st.options.suspend_all_threads) {
        WaitForSingleObject(st.state_lock, INFINITE);
        if (st.suspend_pending.load()) {
            st.suspend_pending.store(false);
            st.status.suspended.store(1);
            ReleaseMutex(st.state_lock);
            suspend_activity();
        } else {
            ReleaseMutex(st.state_lock);
        }
    }
}
