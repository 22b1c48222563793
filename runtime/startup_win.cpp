// Runtime start-up and shutdown: the options record, the slot lock, init data
// and shared memory, the finish marker, and runtime_exit, the one orderly
// exit of the process.
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "diagnostics/diagnostics.h"
#include "records/init_data.h"
#include "runtime/runtime.h"
#include "runtime/runtime_state_win.h"
#include "runtime/shm.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/processes.h"
#include "support/timeutil.h"
#include "support/winerror.h"

// Kept in the program image so that the interface version can be read from
// the executable file.  Nothing reads it; it lives in this object file, which
// every program using the runtime links, so the text is always present.
const char* quorl_api_version = "API_VERSION_7.2.4";

namespace {

const int LOCK_RETRY_SECONDS = 35;
const int TEMPORARY_EXIT_DELAY = 600;

std::atomic<bool> g_exiting{false};

// Takes the slot lock, waiting once.  Returns normally with the lock held,
// or without it when the temporary-exit file cannot be written; otherwise
// the process ends here with status 0 so that the client restarts it later.
void take_slot_lock(RUNTIME_STATE& st) {
    char prefix[LOG_PREFIX_SIZE];
    int rc = st.slot_lock.lock(LOCKFILE_NAME);
    if (rc == 0) return;
    log_printf("%s Can't acquire lockfile (%d) - waiting %ds\n",
               log_prefix(prefix, sizeof prefix), rc, LOCK_RETRY_SECONDS);
    quorl_sleep(LOCK_RETRY_SECONDS);
    rc = st.slot_lock.lock(LOCKFILE_NAME);
    if (rc == 0) return;
    log_printf("%s Can't acquire lockfile (%d) - exiting\n", log_prefix(prefix, sizeof prefix), rc);
    char text[1024];
    format_windows_error((unsigned long)rc, text, sizeof text);
    log_printf("%s Error: %s\n", log_prefix(prefix, sizeof prefix), text);
    FILE* f = open_path(TEMPORARY_EXIT_NAME, "w");
    if (!f) return;  // without the file the client would not know to wait: go on unlocked
    fprintf(f, "%d\n", TEMPORARY_EXIT_DELAY);
    fprintf(f, "%s\n", "Waiting to acquire lock");
    fclose(f);
    runtime_exit(0);
}

}  // namespace

RUNTIME_STATE& runtime_state() {
    static RUNTIME_STATE state;
    return state;
}

int quorl_init_options(const RUNTIME_OPTIONS& options) {
    RUNTIME_STATE& st = runtime_state();
    char prefix[LOG_PREFIX_SIZE];
    st.options = options;

    if (!diagnostics_started()) {
        int rc = quorl_start_diagnostics(DIAG_RUNTIME_FLAGS);
        if (rc != 0) return rc;
    }

    // What the client asked before the start (quorl_early_status) stands.
    if (!st.early_read) {
        st.status.client_lost.store(0);
        st.status.suspended.store(0);
        st.status.quit_requested.store(0);
        st.status.abort_requested.store(0);
    }

    if (st.options.owns_slot) take_slot_lock(st);

    int init_data = st.early_read ? st.early_init_data : read_slot_init_data();
    // A field the client wrote that did not fit: running on the rest (or
    // standalone, without the client) would run the job on a record that
    // is not the client's.
    if (init_data == INIT_DATA_VALUE_REFUSED) return ERR_BAD_XML;
    if (init_data != 0) {
        st.standalone.store(true);
    } else if (!st.shm) {
        char name[SHM_NAME_MAX];
        void* mapping = nullptr;
        CLIENT_SHM* view = nullptr;
        if (make_shm_name(slot_init_data().comm_obj_name, name, sizeof name) != 0 ||
            attach_client_shm(name, mapping, view) != 0) {
            log_printf("%s Can't set up shared mem: %d. Will run in standalone mode.\n",
                       log_prefix(prefix, sizeof prefix), -1);
            st.standalone.store(true);
        } else {
            st.shm_mapping = mapping;
            st.shm = view;
        }
    }

    double wu_cpu_time = slot_init_data().wu_cpu_time;
    st.initial_cpu_time.store(wu_cpu_time);
    st.last_cpu_time.store(wu_cpu_time);
    st.last_checkpoint_cpu_time.store(wu_cpu_time);
    st.fraction_done.store(-1);

    // Nobody to watch: a standalone run must never declare its client lost.
    if (st.standalone.load()) st.options.watch_client = 0;

    st.heartbeat_deadline.store(st.ticks.load() + HEARTBEAT_TICKS);
    open_client_process();
    if (!st.state_lock) st.state_lock = CreateMutexW(nullptr, FALSE, nullptr);
    if (!st.request_event) st.request_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return start_timer_thread();
}

void quorl_finish(int status) {
    RUNTIME_STATE& st = runtime_state();
    char prefix[LOG_PREFIX_SIZE];
    st.fraction_done.store(1);
    log_printf("%s called quorl_finish\n", log_prefix(prefix, sizeof prefix));
    // The timer thread sends the final status during this pause and stops itself.
    st.finishing.store(true);
    quorl_sleep(2);
    st.timer_stopped.store(true);
    if (st.options.owns_slot && status == 0) {
        FILE* f = open_path(FINISH_MARKER_NAME, "w");
        if (f) fclose(f);
    }
    runtime_exit(status);
}

void runtime_exit(int code) {
    RUNTIME_STATE& st = runtime_state();
    // Both threads may arrive here (a quit on the timer thread while the main
    // thread finishes).  The first one ends the process; a second one must not
    // release the lock twice or race the first, so it just waits to be ended.
    if (g_exiting.exchange(true)) {
        for (;;) Sleep(INFINITE);
    }
    if (st.options.owns_slot && st.slot_lock.locked) st.slot_lock.unlock(LOCKFILE_NAME);
    if (st.options.kill_descendants_on_exit) terminate_descendants();
    diagnostics_shutdown();
    fflush(nullptr);
    // TerminateProcess, not ExitProcess: another thread (the suspended main
    // thread, the timer) may hold a loader or C runtime lock that DLL
    // detach handlers would wait for forever.
    TerminateProcess(GetCurrentProcess(), (UINT)code);
    ExitProcess((UINT)code);
}
