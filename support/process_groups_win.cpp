// Process groups (the system's job objects) and the CPU account of a group
// of processes (Windows tree only).
//
// Wine 8: job membership, nesting, kill-on-close, the process id list (with
// orphans) and TerminateJobObject all work; the job's accounting counts
// processes (total, active) but its CPU times are always 0, which is why the
// CPU account from process samples exists beside group_accounted_seconds.
#include <windows.h>

#include <limits.h>
#include <stddef.h>
#include <string.h>

#include <atomic>

#include "support/processes.h"

namespace {

std::atomic<void*> descendants_group{nullptr};

// Longest that the account remembers ended processes for late notes.
const size_t MAX_ENDED_REMEMBERED = 256;

double filetime_seconds(const LARGE_INTEGER& t) { return (double)t.QuadPart * 1e-7; }

}  // namespace

int group_create(PROCESS_GROUP& group, bool kill_on_close, unsigned long priority_class) {
    group.handle = nullptr;
    HANDLE h = CreateJobObjectW(NULL, NULL);
    if (!h) return (int)GetLastError();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info;
    memset(&info, 0, sizeof info);
    // No breakaway flag: a child cannot leave the job, whatever it asks for.
    if (kill_on_close) info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    // A process of such a job cannot leave the class: SetPriorityClass
    // succeeds for it and changes nothing.  Classes up to normal need no
    // privilege.
    if (priority_class) {
        info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PRIORITY_CLASS;
        info.BasicLimitInformation.PriorityClass = (DWORD)priority_class;
    }
    if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &info, sizeof info)) {
        DWORD err = GetLastError();
        CloseHandle(h);
        return (int)err;
    }
    group.handle = h;
    return 0;
}

int group_assign(PROCESS_GROUP& group, void* process_handle) {
    if (!group.handle) return ERROR_INVALID_HANDLE;
    if (!AssignProcessToJobObject((HANDLE)group.handle, (HANDLE)process_handle)) return (int)GetLastError();
    return 0;
}

// The ids are read through a pointer to the buffer, never by indexing the
// record's one-element ProcessIdList past its first entry: with the array's
// declared bound in sight the compiler may take every index above 0 for
// undefined and read only the first id (slotsim once listed one survivor of
// seven so).  The buffer grows until the whole list fits: processes may
// join while it is read.
int group_process_ids(const PROCESS_GROUP& group, std::vector<unsigned int>& pids) {
    if (!group.handle) return ERROR_INVALID_HANDLE;
    const size_t header = offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList);
    DWORD room = 32;  // grown below for a larger job
    for (int attempt = 0; attempt < 16; attempt++) {
        size_t bytes = header + (size_t)room * sizeof(ULONG_PTR);
        unsigned char* buffer = (unsigned char*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes);
        if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
        BOOL ok = QueryInformationJobObject((HANDLE)group.handle, JobObjectBasicProcessIdList, buffer, (DWORD)bytes,
                                            NULL);
        DWORD error = ok ? 0 : GetLastError();
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        memcpy(&list, buffer, header);
        if (!ok && error != ERROR_MORE_DATA) {
            HeapFree(GetProcessHeap(), 0, buffer);
            return (int)error;
        }
        if (error == ERROR_MORE_DATA || list.NumberOfAssignedProcesses > list.NumberOfProcessIdsInList) {
            DWORD wanted = list.NumberOfAssignedProcesses + 64;
            room = wanted > room ? wanted : room * 2;
            HeapFree(GetProcessHeap(), 0, buffer);
            continue;
        }
        DWORD n = list.NumberOfProcessIdsInList;
        if (n > room) n = room;
        const unsigned char* ids = buffer + header;
        for (DWORD i = 0; i < n; i++) {
            ULONG_PTR id;
            memcpy(&id, ids + (size_t)i * sizeof id, sizeof id);
            pids.push_back((unsigned int)id);
        }
        HeapFree(GetProcessHeap(), 0, buffer);
        return 0;
    }
    return ERROR_MORE_DATA;
}

int group_active_processes(const PROCESS_GROUP& group) {
    if (!group.handle) return -1;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
    memset(&info, 0, sizeof info);
    if (!QueryInformationJobObject((HANDLE)group.handle, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   NULL)) {
        return -1;
    }
    return (int)info.ActiveProcesses;
}

int group_accounting(const PROCESS_GROUP& group, unsigned long* total, unsigned long* active, double* seconds) {
    if (!group.handle) return ERROR_INVALID_HANDLE;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
    memset(&info, 0, sizeof info);
    if (!QueryInformationJobObject((HANDLE)group.handle, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   NULL)) {
        return (int)GetLastError();
    }
    *total = info.TotalProcesses;
    *active = info.ActiveProcesses;
    *seconds = filetime_seconds(info.TotalUserTime) + filetime_seconds(info.TotalKernelTime);
    return 0;
}

// Termination completes asynchronously; a process holds its files until it
// is gone, so callers that go on to use those files wait here.
bool group_terminate(PROCESS_GROUP& group, unsigned int exit_code, double wait_seconds) {
    if (!group.handle) return true;
    TerminateJobObject((HANDLE)group.handle, exit_code);
    ULONGLONG end = GetTickCount64() + (ULONGLONG)(wait_seconds * 1000);
    for (;;) {
        int active = group_active_processes(group);
        if (active == 0) return true;
        if (GetTickCount64() >= end) return false;
        // A process that the job started while it was being ended is ended too.
        if (active > 0) TerminateJobObject((HANDLE)group.handle, exit_code);
        Sleep(10);
    }
}

double group_accounted_seconds(const PROCESS_GROUP& group) {
    if (!group.handle) return 0;
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info;
    memset(&info, 0, sizeof info);
    if (!QueryInformationJobObject((HANDLE)group.handle, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   NULL)) {
        return 0;
    }
    return filetime_seconds(info.TotalUserTime) + filetime_seconds(info.TotalKernelTime);
}

void group_close(PROCESS_GROUP& group) {
    if (!group.handle) return;
    if (descendants_group.load() == group.handle) descendants_group.store(nullptr);
    CloseHandle((HANDLE)group.handle);
    group.handle = nullptr;
}

void set_descendants_group(void* group_handle) { descendants_group.store(group_handle); }

// Called by terminate_descendants.
void terminate_descendants_group() {
    void* h = descendants_group.load();
    if (h) TerminateJobObject((HANDLE)h, 0);
}

void cpu_account_sample(CPU_ACCOUNT& account, const PROCESS_TABLE& table, const std::vector<unsigned int>& pids) {
    std::map<std::pair<unsigned int, long long>, double> now;
    for (unsigned int pid : pids) {
        auto it = table.find(pid);
        if (it == table.end()) continue;  // ended between the two lists: its last figure stands
        std::pair<unsigned int, long long> key(pid, it->second.create_time);
        double seconds = it->second.user_seconds + it->second.kernel_seconds;
        auto seen = account.live.find(key);
        if (seen != account.live.end() && seen->second > seconds) seconds = seen->second;
        now[key] = seconds;
    }
    for (const auto& kv : account.live) {
        if (now.count(kv.first)) continue;
        account.ended_seconds += kv.second;
        if (account.ended.size() >= MAX_ENDED_REMEMBERED) account.ended.clear();
        account.ended[kv.first] = kv.second;
    }
    account.live.swap(now);
}

void cpu_account_note(CPU_ACCOUNT& account, unsigned int pid, long long create_time, double seconds) {
    std::pair<unsigned int, long long> key(pid, create_time);
    auto live = account.live.find(key);
    if (live != account.live.end()) {
        if (seconds > live->second) live->second = seconds;
        return;
    }
    auto ended = account.ended.find(key);
    if (ended != account.ended.end()) {
        if (seconds > ended->second) {
            account.ended_seconds += seconds - ended->second;
            ended->second = seconds;
        }
        return;
    }
    // Never sampled (it ended within one pass): counted now, as ended.
    account.ended_seconds += seconds;
    if (account.ended.size() >= MAX_ENDED_REMEMBERED) account.ended.clear();
    account.ended[key] = seconds;
}

void cpu_account_note_latest(CPU_ACCOUNT& account, unsigned int pid, double seconds) {
    // Keys are ordered by id, then creation time: the last key of the id's
    // range is its latest process.
    auto latest = [pid](const std::map<std::pair<unsigned int, long long>, double>& m) -> long long {
        auto it = m.upper_bound(std::make_pair(pid, LLONG_MAX));
        if (it == m.begin()) return -1;
        --it;
        return it->first.first == pid ? it->first.second : -1;
    };
    long long live = latest(account.live), ended = latest(account.ended);
    long long created = live > ended ? live : ended;
    cpu_account_note(account, pid, created < 0 ? 0 : created, seconds);
}

double cpu_account_total(const CPU_ACCOUNT& account) {
    double total = account.ended_seconds;
    for (const auto& kv : account.live) total += kv.second;
    return total;
}
