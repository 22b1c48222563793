// Debug-output monitor: see message_monitor.h.
#include <windows.h>

#include <errno.h>
#include <process.h>
#include <string.h>

#include <string>

#include "diagnostics/message_monitor.h"
#include "diagnostics/report_output.h"
#include "diagnostics/thread_registry.h"
#include "support/strings.h"
#include "support/utf8.h"
#include "support/timeutil.h"

// Collects the debug output of this process while other programs may be listening on the same
// named objects. Init creates the lock already owned, then the shared events and buffer, and
// starts one thread; that thread waits for a filled buffer, keeps a message of its own process or
// passes a foreign one on, and signals that the buffer is free again. The message list is shared
// between that thread and the report's readers, so hMessageMonitorSync guards it. Shutdown stops
// the thread first and only then frees the messages and closes the objects the thread was using.
void* hMessageMonitorSync = nullptr;

namespace {

const wchar_t* const SETTINGS_KEY = L"SOFTWARE\\Trevalon\\QUORL Diagnostics";

HANDLE hMessageAckEvent = nullptr;
HANDLE hMessageReadyEvent = nullptr;
HANDLE hMessageQuitEvent = nullptr;
HANDLE hMessageQuitFinishedEvent = nullptr;
HANDLE hMessageSharedMap = nullptr;
char* pMessageBuffer = nullptr;
HANDLE hMessageMonitorThread = nullptr;

// A ring of the kept messages, oldest at ring_first: fixed storage, so
// that keeping a message never allocates while the mutex is held.  The
// crash report takes the mutex after it has locked the heaps; a monitor
// waiting inside the mutex for the heap would stop the report there.
CAPTURED_MESSAGE ring[MESSAGE_KEEP_MAX];
int ring_first = 0;
int ring_count = 0;

// Both records are static because shared_sa points at shared_sd, and three objects are created
// from them in turn.
SECURITY_DESCRIPTOR shared_sd;
SECURITY_ATTRIBUTES shared_sa;

void delete_messages() {
    ring_first = 0;
    ring_count = 0;
}

unsigned __stdcall message_monitor_thread(void*) {
    mark_thread_exempt();
    DWORD own = GetCurrentProcessId();
    DWORD last_pid = 0;
    int repeats = 0;
    static char last_text[MESSAGE_BUFFER_SIZE];
    last_text[0] = 0;

    Sleep(0);
    SetEvent(hMessageAckEvent);
    HANDLE events[2] = {hMessageQuitEvent, hMessageReadyEvent};
    for (;;) {
        DWORD r = WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) break;
        if (r != WAIT_OBJECT_0 + 1) {
            if (r == WAIT_FAILED) Sleep(100);
            continue;
        }
        DWORD pid = 0;
        memcpy(&pid, pMessageBuffer, sizeof pid);
        // The writer owns the text's length; the last byte of the buffer is
        // forced to a terminator so a missing one cannot run past it.
        pMessageBuffer[MESSAGE_BUFFER_SIZE - 1] = 0;
        const char* text = pMessageBuffer + sizeof(DWORD);
        if (pid == own) {
            // The system hands debug output on in the ANSI code page
            // (OutputDebugStringW converts to it); the report is UTF-8.
            // Converted before the mutex is taken: it allocates.
            double stamp = dtime();
            std::string utf8 = system_text_to_utf8(text, strlen(text));
            WaitForSingleObject(hMessageMonitorSync, INFINITE);
            int slot = (ring_first + ring_count) % MESSAGE_KEEP_MAX;
            if (ring_count == MESSAGE_KEEP_MAX) {
                ring_first = (ring_first + 1) % MESSAGE_KEEP_MAX;
            } else {
                ring_count++;
            }
            ring[slot].timestamp = stamp;
            utf8_strlcpy(ring[slot].text, utf8.c_str(), sizeof ring[slot].text);
            ReleaseMutex(hMessageMonitorSync);
            memset(pMessageBuffer, 0, MESSAGE_BUFFER_SIZE);
            Sleep(0);
            SetEvent(hMessageAckEvent);
        } else {
            if (pid == last_pid && strcmp(text, last_text) == 0) {
                repeats++;
            } else {
                last_pid = pid;
                strlcpy(last_text, text, sizeof last_text);
                repeats = 0;
            }
            if (repeats < MESSAGE_FOREIGN_PASSES) {
                // Hand it on so that another listener can take it.
                Sleep(0);
                SetEvent(hMessageReadyEvent);
                Sleep(100);
            } else {
                // Nobody else took it: release the writer without keeping it.
                Sleep(0);
                SetEvent(hMessageAckEvent);
                repeats = 0;
                last_pid = 0;
                last_text[0] = 0;
            }
        }
    }
    SetEvent(hMessageQuitFinishedEvent);
    return 0;
}

}  // namespace

uint32_t diagnostics_setting(const char* name) {
    // Widened into the stack, not the heap: the crash path asks too (for
    // the foreground window).
    wchar_t wide_name[64];
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide_name,
                            (int)(sizeof wide_name / sizeof wide_name[0])) <= 0)
        return 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, SETTINGS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExW(key, wide_name, nullptr, &type, (LPBYTE)&value, &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        value = 0;
    RegCloseKey(key);
    return value;
}

int captured_message_count() { return ring_count; }

const CAPTURED_MESSAGE* captured_message_at(int index) {
    if (index < 0 || index >= ring_count) return nullptr;
    return &ring[(ring_first + index) % MESSAGE_KEEP_MAX];
}

int diagnostics_init_message_monitor() {
    InitializeSecurityDescriptor(&shared_sd, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&shared_sd, TRUE, nullptr, FALSE);
    shared_sa.nLength = sizeof shared_sa;
    shared_sa.lpSecurityDescriptor = &shared_sd;
    shared_sa.bInheritHandle = TRUE;

    hMessageMonitorSync = CreateMutexW(nullptr, TRUE, nullptr);
    if (!hMessageMonitorSync) {
        DWORD gle = GetLastError();
        diag_printf("diagnostics_init_message_monitor(): Creating hMessageMonitorSync failed, GLE %d\n",
                    (int)gle);
    }
    delete_messages();
    uint32_t capture = diagnostics_setting("CaptureMessages");

    int result = 0;
    if (IsDebuggerPresent() || !hMessageMonitorSync || capture == 0) {
        result = 50;
        goto done;
    }

    hMessageAckEvent = CreateEventW(&shared_sa, FALSE, FALSE, L"DBWIN_BUFFER_READY");
    if (!hMessageAckEvent) {
        DWORD gle = GetLastError();
        diag_printf("diagnostics_init_message_monitor(): Creating hMessageAckEvent failed, GLE %d\n",
                    (int)gle);
    }
    hMessageReadyEvent = CreateEventW(&shared_sa, FALSE, FALSE, L"DBWIN_DATA_READY");
    if (!hMessageReadyEvent) {
        DWORD gle = GetLastError();
        diag_printf("diagnostics_init_message_monitor(): Creating hMessageReadyEvent failed, GLE %d\n",
                    (int)gle);
    }
    hMessageQuitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!hMessageQuitEvent) {
        DWORD gle = GetLastError();
        diag_printf("diagnostics_init_message_monitor(): Creating hMessageQuitEvent failed, GLE %d\n",
                    (int)gle);
    }
    hMessageQuitFinishedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!hMessageQuitFinishedEvent) {
        DWORD gle = GetLastError();
        diag_printf(
            "diagnostics_init_message_monitor(): Creating hMessageQuitFinishedEvent failed, GLE %d\n",
            (int)gle);
    }
    hMessageSharedMap = CreateFileMappingW(INVALID_HANDLE_VALUE, &shared_sa, PAGE_READWRITE, 0,
                                           MESSAGE_BUFFER_SIZE, L"DBWIN_BUFFER");
    if (!hMessageSharedMap) {
        DWORD gle = GetLastError();
        diag_printf(
            "diagnostics_init_message_monitor(): CreateFileMapping hMessageSharedMap failed, GLE %d\n",
            (int)gle);
    } else {
        pMessageBuffer = (char*)MapViewOfFile(hMessageSharedMap, FILE_MAP_READ | FILE_MAP_WRITE, 0,
                                              0, MESSAGE_BUFFER_SIZE);
    }
    if (!pMessageBuffer) {
        DWORD gle = GetLastError();
        diag_printf("diagnostics_init_message_monitor(): MapViewOfFile pMessageBuffer failed, GLE %d\n",
                    (int)gle);
    }
    // The thread needs every object; with one missing it would wait on a
    // broken handle or read a missing buffer, so it is started only when all
    // exist (the messages above say what is missing).
    if (hMessageAckEvent && hMessageReadyEvent && hMessageQuitEvent && hMessageQuitFinishedEvent &&
        pMessageBuffer) {
        uintptr_t t = _beginthreadex(nullptr, 0, message_monitor_thread, nullptr, 0, nullptr);
        if (t == 0) {
            int err = errno;
            diag_printf("diagnostics_init_message_monitor(): _beginthreadex, errno %d\n", err);
        } else {
            hMessageMonitorThread = (HANDLE)t;
        }
    }
    result = 0;
done:
    if (hMessageMonitorSync) ReleaseMutex(hMessageMonitorSync);
    return result;
}

void message_monitor_shutdown() {
    if (hMessageMonitorThread) {
        SetEvent(hMessageQuitEvent);
        // After this event the thread touches neither the buffer nor the list. Without a thread
        // nobody would set it, hence the test above.
        WaitForSingleObject(hMessageQuitFinishedEvent, INFINITE);
    }
    WaitForSingleObject(hMessageMonitorSync, INFINITE);
    delete_messages();
    if (hMessageMonitorSync) ReleaseMutex(hMessageMonitorSync);
    if (pMessageBuffer) UnmapViewOfFile(pMessageBuffer);
    pMessageBuffer = nullptr;
    // Pointers to the globals, so that the loop can null the variables themselves after closing
    // them.
    HANDLE* handles[] = {&hMessageSharedMap, &hMessageReadyEvent, &hMessageAckEvent,
                         &hMessageQuitEvent, &hMessageQuitFinishedEvent, &hMessageMonitorThread,
                         (HANDLE*)&hMessageMonitorSync};
    for (HANDLE* h : handles) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
}
