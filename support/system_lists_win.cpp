// The system's process list and thread snapshot, read into the caller's
// memory (see system_lists.h).
#include "support/system_lists.h"

#include <windows.h>

#include <tlhelp32.h>

#include <string.h>

namespace {

typedef LONG(WINAPI* NT_QUERY_SYSTEM_INFORMATION)(ULONG, PVOID, ULONG, PULONG);

const ULONG SYSTEM_PROCESS_INFORMATION_CLASS = 5;
const LONG STATUS_LENGTH_MISMATCH = (LONG)0xC0000004;

// NtQuerySystemInformation is ntdll's, not kernel32's: it is looked up by
// name because not every mingw-w64 has it in an import library, while ntdll
// itself is mapped into every process.
NT_QUERY_SYSTEM_INFORMATION query_function() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return nullptr;
    return (NT_QUERY_SYSTEM_INFORMATION)(void*)GetProcAddress(ntdll, "NtQuerySystemInformation");
}

}  // namespace

int read_system_process_list(void* buffer, unsigned long size, unsigned long* needed) {
    if (needed) *needed = 0;
    NT_QUERY_SYSTEM_INFORMATION query = query_function();
    if (!query) return -1;
    ULONG wanted = 0;
    LONG status = query(SYSTEM_PROCESS_INFORMATION_CLASS, buffer, (ULONG)size, &wanted);
    if (status == STATUS_LENGTH_MISMATCH) {
        if (needed) *needed = wanted;
        return SYSTEM_LIST_TOO_SMALL;
    }
    return status >= 0 ? 0 : -1;
}

// Records the system hands back are trusted only as far as they lie inside
// the buffer.
const SYSTEM_PROCESS_RECORD* first_process_record(const void* list, size_t size) {
    if (sizeof(SYSTEM_PROCESS_RECORD) > size) return nullptr;
    return (const SYSTEM_PROCESS_RECORD*)list;
}

const SYSTEM_PROCESS_RECORD* next_process_record(const void* list, size_t size, const SYSTEM_PROCESS_RECORD* record) {
    if (record->NextEntryOffset == 0) return nullptr;
    size_t offset = (size_t)((const char*)record - (const char*)list) + record->NextEntryOffset;
    if (offset + sizeof(SYSTEM_PROCESS_RECORD) > size) return nullptr;
    return (const SYSTEM_PROCESS_RECORD*)((const char*)list + offset);
}

size_t process_thread_records(const void* list, size_t size, const SYSTEM_PROCESS_RECORD* record,
                              const SYSTEM_THREAD_RECORD** threads) {
    size_t offset = (size_t)((const char*)record - (const char*)list);
    size_t threads_at = offset + sizeof(SYSTEM_PROCESS_RECORD);
    size_t end = record->NextEntryOffset ? offset + record->NextEntryOffset : size;
    if (end > size) end = size;
    *threads = (const SYSTEM_THREAD_RECORD*)((const char*)list + threads_at);
    size_t room = end > threads_at ? (end - threads_at) / sizeof(SYSTEM_THREAD_RECORD) : 0;
    return record->NumberOfThreads < room ? record->NumberOfThreads : room;
}

int walk_system_threads(THREAD_VISIT visit, void* context, const char** failed_call) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (failed_call) *failed_call = "CreateToolhelp32Snapshot";
        return error ? (int)error : -1;
    }
    static_assert(sizeof(THREADENTRY32) == 28, "THREADENTRY32 size");
    THREADENTRY32 te;
    memset(&te, 0, sizeof te);
    te.dwSize = sizeof te;
    if (!Thread32First(snapshot, &te)) {
        DWORD error = GetLastError();
        CloseHandle(snapshot);
        if (failed_call) *failed_call = "Thread32First";
        return error ? (int)error : -1;
    }
    do {
        if (!visit(context, (unsigned int)te.th32OwnerProcessID, (unsigned int)te.th32ThreadID)) break;
        te.dwSize = sizeof te;
    } while (Thread32Next(snapshot, &te));
    CloseHandle(snapshot);
    return 0;
}
