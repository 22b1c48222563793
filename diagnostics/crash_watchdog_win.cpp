// Crash-report deadline: see crash_watchdog.h.
#include <windows.h>

#include <errno.h>
#include <process.h>
#include <stdio.h>
#include <stdlib.h>

#include "diagnostics/crash_watchdog.h"
#include "diagnostics/report_output.h"
#include "diagnostics/thread_registry.h"
#include "support/errors.h"
#include "support/format.h"

namespace {

HANDLE hWatchdogArmedEvent = nullptr;
HANDLE hWatchdogQuitEvent = nullptr;
HANDLE hWatchdogStartedEvent = nullptr;
HANDLE hWatchdogThread = nullptr;
HANDLE watched_monitor = nullptr;
HANDLE volatile watched_writer = nullptr;  // the report's writer when it is not the monitor
unsigned long (*watched_exit_code)() = nullptr;
DWORD deadline_ms = 0;

// The closing line, formatted at start-up with the file's "\r\n" line ends:
// at the deadline nothing is formatted and nothing is allocated.  It starts
// with a line end of its own, as the report may stop in the middle of a line.
char cut_short_line[192];
DWORD cut_short_len = 0;

// Idle until armed or told to quit (then returns 0); once armed it does not
// return: at the deadline it ends the process.  Between the arming and the
// end it calls nothing that allocates or takes a lock.
unsigned __stdcall watchdog_thread(void*) {
    mark_thread_exempt();
    SetEvent(hWatchdogStartedEvent);
    // The armed event first: when a crash and a shutdown come together, the
    // crash's deadline wins.
    HANDLE events[2] = {hWatchdogArmedEvent, hWatchdogQuitEvent};
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) break;
        if (r == WAIT_OBJECT_0 + 1) return 0;
        if (r == WAIT_FAILED) Sleep(100);  // never spin on a broken wait
    }
    // This sleep is the deadline itself, not a wait for something else: a
    // report that finishes ends the process before it is over.
    Sleep(deadline_ms);
    // Stopped first, so that nothing of the report comes after the line.
    if (watched_writer) SuspendThread(watched_writer);
    if (watched_monitor) SuspendThread(watched_monitor);
    diag_write_raw(cut_short_line, cut_short_len);
    UINT code = watched_exit_code ? (UINT)watched_exit_code() : 0;
    // TerminateProcess, not ExitProcess: DLL detach handlers would wait for
    // the very locks that stopped the report.
    TerminateProcess(GetCurrentProcess(), code);
    return 0;
}

}  // namespace

int crash_report_deadline_seconds() {
    const char* v = getenv(CRASH_REPORT_DEADLINE_ENV);
    if (!v || !v[0]) return CRASH_REPORT_DEADLINE_DEFAULT;
    char* end = nullptr;
    errno = 0;
    long n = strtol(v, &end, 10);
    if (errno != 0 || *end != 0 || n < 1 || n > CRASH_REPORT_DEADLINE_MAX)
        return CRASH_REPORT_DEADLINE_DEFAULT;
    return (int)n;
}

int crash_watchdog_start(void* monitor_thread, unsigned long (*exit_code)()) {
    watched_monitor = (HANDLE)monitor_thread;
    watched_exit_code = exit_code;
    int seconds = crash_report_deadline_seconds();
    deadline_ms = (DWORD)seconds * 1000;
    size_t n = format_text(cut_short_line, sizeof cut_short_line,
                     "\r\nQUORL Windows Runtime Debugger timed out after %d seconds, report cut "
                     "short, terminating application...\r\n",
                     seconds);
    cut_short_len = n < sizeof cut_short_line ? (DWORD)n : sizeof cut_short_line - 1;

    struct {
        HANDLE* slot;
        bool manual;
        const char* name;
    } objects[] = {
        {&hWatchdogArmedEvent, true, "hWatchdogArmedEvent"},
        {&hWatchdogQuitEvent, false, "hWatchdogQuitEvent"},
        {&hWatchdogStartedEvent, false, "hWatchdogStartedEvent"},
    };
    bool all = true;
    for (auto& o : objects) {
        *o.slot = CreateEventW(nullptr, o.manual ? TRUE : FALSE, FALSE, nullptr);
        if (!*o.slot) {
            DWORD gle = GetLastError();
            diag_printf("crash_watchdog_start(): Creating %s failed, GLE %d\n", o.name, (int)gle);
            all = false;
        }
    }
    if (all) {
        unsigned id = 0;
        uintptr_t t = _beginthreadex(nullptr, 0, watchdog_thread, nullptr, 0, &id);
        if (t == 0) {
            int err = errno;
            diag_printf("crash_watchdog_start(): Creating hWatchdogThread failed, errno %d\n", err);
        } else {
            hWatchdogThread = (HANDLE)t;
            // Until the thread is registered as exempt a report would suspend
            // it like any other thread.
            WaitForSingleObject(hWatchdogStartedEvent, INFINITE);
            return 0;
        }
    }
    crash_watchdog_shutdown();
    return ERR_THREAD_FAILED;
}

void crash_watchdog_watch(void* thread) { watched_writer = (HANDLE)thread; }

void crash_watchdog_arm() {
    if (hWatchdogArmedEvent) SetEvent(hWatchdogArmedEvent);
}

int crash_watchdog_shutdown() {
    if (hWatchdogThread) {
        SetEvent(hWatchdogQuitEvent);
        WaitForSingleObject(hWatchdogThread, INFINITE);
    }
    HANDLE* handles[] = {&hWatchdogThread, &hWatchdogArmedEvent, &hWatchdogQuitEvent,
                         &hWatchdogStartedEvent};
    for (HANDLE* h : handles) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
    watched_monitor = nullptr;
    watched_writer = nullptr;
    watched_exit_code = nullptr;
    return 0;
}
