// Thread registry, in this process: exempt and exception marks, the refresh
// from the thread snapshot and from the process list, and the texts of a
// thread's information block.
#include <windows.h>

#include <io.h>
#include <stdio.h>

#include <string>

#include <gtest/gtest.h>

#include "diagnostics/thread_registry.h"
#include "tests/diagnostics_harness.h"

namespace {

// mark_thread_exempt takes no thread id and marks its caller, so a mark on another thread has to
// be made from that thread's own body.
DWORD WINAPI mark_exempt_thread(void*) {
    mark_thread_exempt();
    return 0;
}

// Stays alive until the event it is given is set.
DWORD WINAPI waiting_thread(void* event) {
    WaitForSingleObject((HANDLE)event, INFINITE);
    return 0;
}

TEST(DiagThreadRegistry, ExemptAndExceptionMarks) {
    ASSERT_EQ(0, diagnostics_init_thread_list());
    // Created suspended so that its id can be looked up while it is still unmarked; a running
    // thread could set the mark before the first check.
    HANDLE t = CreateThread(nullptr, 0, mark_exempt_thread, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_TRUE(t);
    DWORD id = GetThreadId(t);
    EXPECT_FALSE(is_thread_exempt(id));
    ResumeThread(t);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 30000));
    CloseHandle(t);
    // The lookup goes by id after the thread has ended, so its entry must outlast it.
    EXPECT_TRUE(is_thread_exempt(id));
    EXPECT_FALSE(is_thread_exempt(GetCurrentThreadId()));

    // Unregistered: a new entry with the exception, not exempt.
    WaitForSingleObject(hThreadListSync, INFINITE);
    EXPECT_TRUE(find_thread_entry(GetCurrentThreadId()) == nullptr);
    // The one entry belongs to the ended thread: asking is_thread_exempt about the test's own
    // thread has added none.
    EXPECT_EQ(1, thread_entry_count());
    ReleaseMutex(hThreadListSync);
    EXCEPTION_POINTERS first = {};
    record_thread_exception(&first);
    WaitForSingleObject(hThreadListSync, INFINITE);
    // Entries are looked up and read only while hThreadListSync is held, and looked up anew after
    // each release.
    DIAG_THREAD_ENTRY* own = find_thread_entry(GetCurrentThreadId());
    ASSERT_TRUE(own);
    // Compares addresses: the entry keeps the caller's pointer, so the structure has to live as
    // long as the entry may be read.
    EXPECT_EQ(&first, own->exception);
    EXPECT_EQ(0, own->exempt);
    EXPECT_TRUE(own->thread_handle != nullptr);
    EXPECT_EQ(2, thread_entry_count());
    ReleaseMutex(hThreadListSync);

    // Registered exempt: the same entry keeps the mark and gains the
    // exception (cleared, then another one).
    mark_thread_exempt();
    record_thread_exception(nullptr);
    WaitForSingleObject(hThreadListSync, INFINITE);
    own = find_thread_entry(GetCurrentThreadId());
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->exception == nullptr);
    ReleaseMutex(hThreadListSync);
    EXCEPTION_POINTERS second = {};
    record_thread_exception(&second);
    WaitForSingleObject(hThreadListSync, INFINITE);
    own = find_thread_entry(GetCurrentThreadId());
    ASSERT_TRUE(own);
    EXPECT_EQ(&second, own->exception);
    EXPECT_EQ(1, own->exempt);
    EXPECT_EQ(2, thread_entry_count()) << "a registered thread gets no second entry";
    ReleaseMutex(hThreadListSync);
    EXPECT_TRUE(is_thread_exempt(GetCurrentThreadId()));
    thread_list_shutdown();
}

TEST(DiagThreadRegistry, SnapshotRefreshAddsEachThreadOnce) {
    ASSERT_EQ(0, diagnostics_init_thread_list());
    // Manual reset and unset at first, so the waiting thread stays alive through all the refreshes
    // below.
    HANDLE done = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(done);
    HANDLE t = CreateThread(nullptr, 0, waiting_thread, done, 0, nullptr);
    ASSERT_TRUE(t);
    ASSERT_EQ(0, refresh_thread_list_snapshot());
    int first = thread_entry_count();
    // Only a lower bound, for the test's thread and the waiting one; the process may have others.
    EXPECT_GE(first, 2);
    WaitForSingleObject(hThreadListSync, INFINITE);
    EXPECT_TRUE(find_thread_entry(GetThreadId(t)) != nullptr);
    EXPECT_TRUE(find_thread_entry(GetCurrentThreadId()) != nullptr);
    ReleaseMutex(hThreadListSync);
    EXPECT_EQ(0, refresh_thread_list());
    EXPECT_EQ(first, thread_entry_count());
    // The process-list form finds the same threads and fills the counters
    // (Wine leaves priorities, states and I/O counters 0).
    EXPECT_EQ(0, refresh_thread_list_sysinfo());
    EXPECT_EQ(first, thread_entry_count());
    EXPECT_EQ(GetCurrentProcessId(), process_counters.process_id);
    EXPECT_GT(process_counters.VirtualSize, 0u);
    // Set before the wait, which would otherwise run out its 30 s; the event is closed only once
    // the thread that waits on it has ended.
    SetEvent(done);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(t, 30000));
    CloseHandle(t);
    CloseHandle(done);
    thread_list_shutdown();
}

// State 5 gives the wait reason and no priorities; the other states tried give the two priorities,
// even state 7, which has no name. Wait codes 6 and 13 share a text, while 20 reads Unknown. Base
// 8 with priority 10 reads Unknown twice, as only certain values have names, such as -15 and 15.
TEST(DiagThreadRegistry, StatusTexts) {
    const struct {
        int state, wait, base, prio;
        const char* text;
        const char* state_name;
    } cases[] = {
        {5, 13, 0, 0, "Wait Reason: UserRequest, ", "Waiting"},
        {5, 6, 0, 0, "Wait Reason: UserRequest, ", "Waiting"},
        {5, 14, 0, 0, "Wait Reason: EventPairHigh, ", "Waiting"},
        {5, 20, 0, 0, "Wait Reason: Unknown, ", "Waiting"},
        {2, 0, 8, 10, "Base Priority: Unknown, Priority: Unknown, ", "Running"},
        {0, 0, -15, 15, "Base Priority: Idle, Priority: Time Critical, ", "Initialized"},
        {7, 0, -1, 1, "Base Priority: Below Normal, Priority: Above Normal, ", "Unknown"},
    };
    for (auto& c : cases) {
        DIAG_THREAD_ENTRY e = {};
        e.state = c.state;
        e.wait_reason = c.wait;
        e.base_priority = c.base;
        e.priority = c.prio;
        char buf[128];
        thread_status_text(&e, buf, (int)sizeof buf);
        EXPECT_STREQ(c.text, buf);
        EXPECT_STREQ(c.state_name, thread_state_name(c.state));
    }
}

// The status text already ends in a comma and a space, and the block puts another comma before the
// kernel time, hence "UserRequest, , Kernel Time".
TEST(DiagThreadRegistry, InformationBlockHasTwoCommas) {
    std::string dir = fresh_dir();
    std::string path = dir + "\\block.txt";
    fflush(stderr);
    // freopen closes what stderr had open, so a duplicate descriptor keeps the old target for
    // _dup2 to put back.
    int saved = _dup(_fileno(stderr));
    FILE* f = freopen(path.c_str(), "w", stderr);
    ASSERT_TRUE(f);
    DIAG_THREAD_ENTRY e = {};
    e.thread_id = 1234;
    e.state = 5;
    e.wait_reason = 13;
    e.kernel_time = 1.5f;
    print_thread_information(&e);
    // Flushed while the descriptor still leads to the file; text left in the buffer would
    // otherwise come out on the restored stderr and be missing from the comparison.
    fflush(stderr);
    _dup2(saved, _fileno(stderr));
    _close(saved);
    EXPECT_EQ(
        "*** Dump of thread ID 1234 (state: Waiting): ***\n\n- Information -\nStatus: Wait Reason: "
        "UserRequest, , Kernel Time: 1.500000, User Time: 0.000000, Wait Time: 0.000000\n\n",
        read_text_lf(path));
}

}  // namespace
