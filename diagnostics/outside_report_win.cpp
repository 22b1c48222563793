// The crash report of another process: see outside_report.h.
#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include "diagnostics/crash_report.h"
#include "diagnostics/exception_monitor.h"
#include "diagnostics/message_monitor.h"
#include "diagnostics/outside_report.h"
#include "diagnostics/report_output.h"
#include "diagnostics/thread_registry.h"
#include "support/log.h"
#include "support/timeutil.h"

namespace {

// Succeeds only when the whole range was copied, so a caller never takes a partly filled buffer
// for data. The signature lets it serve as the read callback of both the exception printer and the
// report, with the crashed process's handle as context.
bool read_other_process(void* process, const void* address, void* out, size_t size) {
    SIZE_T done = 0;
    return ReadProcessMemory((HANDLE)process, address, out, size, &done) && done == size;
}

struct MESSAGES {
    const std::deque<CAPTURED_MESSAGE>* list;
};

// A null list counts as zero messages, so the report needs no special case for it.
int message_count(void* context) {
    const MESSAGES* m = (const MESSAGES*)context;
    return m->list ? (int)m->list->size() : 0;
}

const CAPTURED_MESSAGE* message_at(void* context, int index) {
    const MESSAGES* m = (const MESSAGES*)context;
    if (!m->list || index < 0 || index >= (int)m->list->size()) return nullptr;
    return &(*m->list)[(size_t)index];
}

}  // namespace

// Builds the thread table and the copies of the exception first, then collects the whole report in
// a string and prints it with a single call.
double write_outside_report(const OUTSIDE_CRASH& crash) {
    double start = dtime();
    // The threads' blocks, in the order they started; the faulting one
    // carries the exception with the registers it had then.
    std::vector<DIAG_THREAD_ENTRY> threads((size_t)crash.thread_count);
    EXCEPTION_RECORD record;
    // A shallow copy: addresses inside the record still belong to the crashed process and must be
    // read through its handle.
    memcpy(&record, crash.record, sizeof record);
    // Static storage keeps this large structure off the stack, but two calls must not overlap,
    // since they would share it.
    alignas(16) static CONTEXT context;
    memcpy(&context, crash.context, sizeof context);
    EXCEPTION_POINTERS pointers = {&record, &context};
    for (int i = 0; i < crash.thread_count; i++) {
        DIAG_THREAD_ENTRY& e = threads[(size_t)i];
        e = DIAG_THREAD_ENTRY();
        e.thread_id = crash.threads[i].id;
        e.thread_handle = crash.threads[i].handle;
        // Points at locals of this function, so the entries must not outlive the call. If no id
        // matches, no thread block carries the exception.
        if (e.thread_id == crash.faulting_thread) e.exception = &pointers;
    }
    PROCESS_COUNTERS counters;
    read_process_statistics(crash.process_id, threads.data(), crash.thread_count, counters);
    FOREGROUND_WINDOW foreground;
    read_foreground_window(foreground);

    // The file names of the program, for the header.
    const char* path = crash.program_path ? crash.program_path : "";
    // Ends up after the last separator of either kind: "C:\games\app.exe" gives "app.exe", and a
    // path without one is kept whole.
    const char* name = path;
    for (const char* p = path; *p; p++)
        if (*p == '\\' || *p == '/') name = p + 1;

    std::string text;
    diag_capture(&text);
    diag_write("\n\n");
    diag_write("Unhandled Exception Detected...\n\n");
    print_exception_record_with(&record, read_other_process, crash.process);
    diag_write("Engaging QUORL Windows Runtime Debugger...\n\n");
    CRASH_REPORT r;
    memset(&r, 0, sizeof r);
    r.outside = true;
    r.process = crash.process;
    r.process_id = crash.process_id;
    r.program_name = name;
    r.program_path = path;
    r.about = crash.about;
    r.threads = threads.data();
    r.thread_count = crash.thread_count;
    r.reporting_thread = 0;
    r.counters = &counters;
    r.foreground = &foreground;
    MESSAGES messages = {crash.messages};
    r.message_count = message_count;
    r.message_at = message_at;
    r.message_context = &messages;
    // The list belongs to this process, so there is no mutex to take.
    r.message_lock = nullptr;
    r.read = read_other_process;
    r.read_context = crash.process;
    write_crash_report(r);
    diag_capture(nullptr);
    // One write after every line before it; the stream adds the "\r".
    log_printf("%s", text.c_str());
    fflush(stderr);
    return dtime() - start;
}
