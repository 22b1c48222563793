// Client runtime under Wine, the cases that wait out the real timers (label
// slow): the 35 s lock wait, the 31 s heartbeat loss, the 10 s client probe,
// the 2 s finish pause.  See runtime_harness.h.
#include "tests/runtime_harness.h"

namespace {

// The runtime counts its timers in ticks of the timer thread (100 ms each
// when the machine is idle, longer under load).  Waits that must outlast a
// timer wait for the tick count; waits for a timer to fire allow far more
// than its nominal time.

TEST(RuntimeSlow, LockHeldByAnotherProcessWaits35SecondsThenExitsTemporarily) {
    std::string slot = make_slot();
    // This test process holds the lock file the way a second runtime would.
    HANDLE held = CreateFileA((slot + "\\quorl_lockfile").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    RUN r = run_app(slot, {}, {"--runner", "init", "finish:0"}, 150);
    CloseHandle(held);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_TRUE(r.exit_flag("temporary_exit")) << r.what();
    EXPECT_EQ(read_text_lf(slot + "\\quorl_temporary_exit"), "600\nWaiting to acquire lock\n") << r.what();
    EXPECT_HAS(r.err, "Can't acquire lockfile (32) - waiting 35s\n", r);
    EXPECT_HAS(r.err, "Can't acquire lockfile (32) - exiting\n", r);
    EXPECT_HAS(r.err, " Error: ", r);
    EXPECT_LACKS(r.log, "init", r);
    EXPECT_GE(r.seconds, 34.5) << r.what();
}

TEST(RuntimeSlow, NoHeartbeatLosesTheClientAfterAbout31Seconds) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--no-heartbeat"},
                    {"--runner", "init", "wait:client_lost:1:28", "wait:client_lost:1:90", "status", "finish:0"},
                    180);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "wait client_lost timeout\nwait client_lost ok\n", r);
    EXPECT_HAS(r.log, "status client_lost=1", r);
    EXPECT_HAS(r.err, " No heartbeat from client for 30 sec - exiting\n", r);
    EXPECT_HAS(r.err, " timer handler: client dead, exiting\n", r);
}

TEST(RuntimeSlow, HeartbeatEveryTenSecondsKeepsTheClientAlive) {
    // 360 ticks: without heartbeats the client would be lost at the 310th.
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--heartbeat-every", "10"}, {"--runner", "init", "ticks:360:150", "status", "finish:0"},
                    180);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "ticks 360 ok\nstatus client_lost=0", r);
    EXPECT_LACKS(r.err, "No heartbeat", r);
}

TEST(RuntimeSlow, EndedClientProcessIsNoticedAtTheTenthSecond) {
    // Two clients that are gone: a process that has come and gone, whose
    // handle this test keeps (so that its id goes to no new process
    // meanwhile; the runtime tells it by its exit code), and an id that no
    // process has (the runtime cannot open it).  Both runs go side by side.
    STARTUPINFOA si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    char cmd[] = "cmd.exe /c exit 0";
    ASSERT_TRUE(CreateProcessA(nullptr, cmd, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    const DWORD nobody = 0x7FFFFFFC;
    HANDLE probe = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, nobody);
    ASSERT_EQ(probe, nullptr) << "process id " << nobody << " is taken";
    struct { const char* what; std::string pid; } cases[] = {
        {"ended", std::to_string(pi.dwProcessId)}, {"never existed", std::to_string(nobody)}};
    std::vector<RUNNING> runs;
    for (const auto& c : cases)
        runs.push_back(start_app(make_slot(), {"--set", "client_pid=" + c.pid},
                                 {"--runner", "init", "wait:client_lost:1:8", "wait:client_lost:1:90", "finish:0"},
                                 150));
    for (size_t i = 0; i < runs.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        RUN r = end_app(runs[i]);
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, "wait client_lost timeout\nwait client_lost ok\n", r);
        EXPECT_HAS(r.err, " QUORL client no longer exists - exiting\n", r);
        EXPECT_HAS(r.err, " timer handler: client dead, exiting\n", r);
    }
    CloseHandle(pi.hProcess);
}

TEST(RuntimeSlow, ClientLostWhileSuspendedInsideAWriteToStderrStillEndsTheProcess) {
    // The main thread writes to standard error without a pause, so the
    // suspension, which comes as soon as it has begun, stops it inside the
    // stream's lock nearly every time; then the client goes, by its process
    // (a stand-in that this test ends) or by its heartbeats (none at all).
    // The runtime must resume before it writes its own lines, or it would
    // wait for that lock for ever and the process would never end (nor
    // release the slot lock).  All four runs go side by side.
    struct {
        const char* what;
        const char* threads;
        bool by_process;
    } cases[] = {
        {"main thread, client process ends", "--keep_normal_priority", true},
        {"main thread, no heartbeat", "--keep_normal_priority", false},
        {"every thread, client process ends", "--suspend_all_threads", true},
        {"every thread, no heartbeat", "--suspend_all_threads", false},
    };
    const size_t n = sizeof cases / sizeof cases[0];
    HANDLE clients[n] = {};
    std::vector<RUNNING> runs;
    for (size_t i = 0; i < n; i++) {
        std::vector<std::string> sim = {"--on-file", "writing:suspend"};
        if (cases[i].by_process) {
            DWORD pid = 0;
            clients[i] = start_stand_in_client(&pid);
            ASSERT_NE(clients[i], nullptr) << "cannot start the stand-in client";
            sim.insert(sim.end(), {"--set", "client_pid=" + std::to_string(pid)});
        } else {
            sim.push_back("--no-heartbeat");
        }
        runs.push_back(start_app(make_slot(), sim,
                                 {"--owns_slot", "--watch_client", "--read_control", "--act_on_control",
                                  "--keep_normal_priority", cases[i].threads, "init", "touch:writing",
                                  "stderr_loop"},
                                 150));
    }
    bool stood[n] = {};
    long stood_at[n] = {};
    for (size_t i = 0; i < n; i++) {
        RUNNING& run = runs[i];
        stood[i] = run.wait_for_events("control_sent", 1, 60) && run.wait_for_count_to_stand(3, 60, &stood_at[i]) &&
                   stood_at[i] > 0;
    }
    for (size_t i = 0; i < n; i++) end_stand_in(clients[i]);
    for (size_t i = 0; i < n; i++) {
        SCOPED_TRACE(cases[i].what);
        RUN r = end_app(runs[i]);
        ASSERT_TRUE(stood[i]) << "the writes never stopped after the suspend\n" << r.what();
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_FALSE(r.exit_flag("timed_out")) << "the process never ended after the client loss\n" << r.what();
        EXPECT_EQ(r.exit_number("code"), 0) << r.what();
        EXPECT_FALSE(r.exit_flag("lockfile")) << r.what();
        EXPECT_HAS(r.err, cases[i].by_process ? " QUORL client no longer exists - exiting\n"
                                              : " No heartbeat from client for 30 sec - exiting\n", r);
        EXPECT_HAS(r.err, " timer handler: client dead, exiting\n", r);
    }
}

TEST(RuntimeSlow, ClientWhoseProcessIdGoesToAnotherProcessIsStillLost) {
    // The runtime opens the client's process at start-up and keeps the
    // handle; this test then ends the client, closes its own handles and
    // works to hand the id to a new process: it creates and ends threads
    // (process and thread ids come from one pool, reused first in, first
    // out under Wine) until one gets the id, and after the next round a
    // process is created right behind the thread that had the id before
    // it.  While the runtime holds its handle the id is never free, so that
    // never succeeds; a runtime that looked the client up by its id again
    // would have found the new process alive.  Either way the runtime must
    // report the client lost.
    DWORD client_pid = 0;
    HANDLE client = start_stand_in_client(&client_pid);
    ASSERT_NE(client, nullptr) << "cannot start the stand-in client";
    // The program stays until this test is done with the id, so that its
    // handle is held all the while.
    RUNNING run = start_app(make_slot(), {"--no-heartbeat", "--set", "client_pid=" + std::to_string(client_pid)},
                            {"--runner", "init", "touch:started", "wait:client_lost:1:120", "waitfile:id_done:120",
                             "finish:0"},
                            180);
    bool started = run.wait_until(60, [&] { return exists(run.slot + "\\started"); });
    end_stand_in(client);

    auto burn_until = [](DWORD wanted, int limit, DWORD* before) {
        DWORD previous = 0;
        for (int i = 0; i < limit; i++) {
            DWORD tid = 0;
            HANDLE t = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, &tid);
            if (!t) return false;
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
            if (tid == wanted) {
                if (before) *before = previous;
                return true;
            }
            previous = tid;
        }
        return false;
    };
    HANDLE impostor = nullptr;
    DWORD before = 0;
    for (int round = 0; started && round < 3 && !impostor && burn_until(client_pid, 8000, &before); round++) {
        if (!burn_until(before, 8000, nullptr)) break;
        DWORD pid = 0;
        HANDLE h = start_stand_in_client(&pid);
        if (h && pid == client_pid) impostor = h;
        else end_stand_in(h);
    }
    bool reused = impostor != nullptr;
    bool done = run.touch("id_done");
    RUN r = end_app(run, !done);
    end_stand_in(impostor);
    ASSERT_TRUE(started) << r.what();
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "wait client_lost ok\nwaitfile id_done ok\n", r);
    EXPECT_HAS(r.err, " QUORL client no longer exists - exiting\n", r);
    EXPECT_FALSE(reused) << "process id " << client_pid << " went to a new process while the runtime watched it";
}

TEST(RuntimeSlow, LiveClientProcessKeepsItAliveWithoutHeartbeats) {
    // 330 ticks: three probes of the process, and past the point where a
    // missing heartbeat would lose the client.
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--no-heartbeat", "--set", "client_pid=self"},
                    {"--runner", "init", "ticks:330:150", "status", "finish:0"}, 180);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "ticks 330 ok\nstatus client_lost=0", r);
}

TEST(RuntimeSlow, ActOnControlClientLossEndsTheProcessWithZero) {
    // The program idles; only the loss of the client can end it with 0
    // (slotsim's timeout would end it with 1).
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--no-heartbeat"},
                    {"--owns_slot", "--watch_client", "--act_on_control", "init", "idle"}, 150);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_FALSE(r.exit_flag("timed_out")) << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_FALSE(r.exit_flag("lockfile")) << r.what();
    EXPECT_HAS(r.err, "timer handler: client dead, exiting", r);
    EXPECT_GE(RUN::number_in(r.exit_event(), "t"), 30) << r.what();
}

TEST(RuntimeSlow, FinishPausesTwoSecondsForTheFinalStatus) {
    // The pause runs from the clock reading right before finish to the end
    // of the program; the program's clock starts a little after slotsim's.
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--stray-wait", "0"}, {"--runner", "init", "clock", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    size_t p = r.log.find("clock ");
    ASSERT_NE(p, std::string::npos) << r.what();
    double pause = RUN::number_in(r.exit_event(), "t") - atof(r.log.c_str() + p + 6);
    EXPECT_GE(pause, 1.95) << r.what();
    EXPECT_LT(pause, 30) << "the pause is to be two seconds\n" << r.what();
    EXPECT_EQ(r.events_of("status").size(), 1u) << r.what();
}

}  // namespace
