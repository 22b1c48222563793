// Debug-output monitor (Windows tree only): when "CaptureMessages" is on, a
// thread listens on the platform's debug-output convention ("DBWIN_BUFFER",
// "DBWIN_BUFFER_READY", "DBWIN_DATA_READY") and keeps the last 50 messages
// of the own process for the crash report.  Off by default.
#pragma once
#include <stdint.h>

enum {
    MESSAGE_BUFFER_SIZE = 4096,   // size of the shared buffer
    MESSAGE_KEEP_MAX = 50,        // kept messages
    MESSAGE_FOREIGN_PASSES = 5,   // a foreign message is handed on this often, then released
};

// One kept message.
struct CAPTURED_MESSAGE {
    double timestamp;                      // dtime() at arrival
    char text[MESSAGE_BUFFER_SIZE];        // as written, with its own line end
};

// Guards the kept messages; null when the monitor was never initialised.
extern void* hMessageMonitorSync;

// 0 (started, or tried: a message names each object that could not be
// created), 50 (not started: a debugger is attached, the lock is missing or
// "CaptureMessages" is off).
int diagnostics_init_message_monitor();
// Stops the thread, deletes the messages, closes every object.
void message_monitor_shutdown();
// Number of kept messages and one of them, oldest first; the caller holds
// hMessageMonitorSync.
int captured_message_count();
const CAPTURED_MESSAGE* captured_message_at(int index);

// Reads a DWORD value of HKCU\SOFTWARE\Trevalon\QUORL Diagnostics (name in
// UTF-8, at most 63 characters); 0 when the key or value is missing or is
// not a DWORD.
uint32_t diagnostics_setting(const char* name);
