// Client runtime under Wine, the quick cases, with real processes through
// slotsim and runtime_app (see runtime_harness.h).  The cases that wait out
// the real timers are runtime_slow_test.cpp; the channel's protocol and the
// segment's attach are shm_test.cpp, the client-alive rule
// client_watch_test.cpp.
#include "tests/runtime_harness.h"

namespace {

TEST(RuntimeImage, HoldsTheInterfaceVersionText) {
    std::string image = read_whole_file(windows_path(RUNTIME_APP_EXE));
    ASSERT_GT(image.size(), 1000u);
    EXPECT_NE(image.find("API_VERSION_7.2.4"), std::string::npos);
}

// ---- start-up and shutdown ----

TEST(RuntimeStartup, WithoutInitDataRunsStandaloneAndStillFinishes) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--no-init-data"}, {"--owns_slot", "--watch_client", "--read_control", "init",
                                                "report:1:1:0.5", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_TRUE(r.exit_flag("finish_called")) << r.what();
    EXPECT_FALSE(r.exit_flag("lockfile")) << r.what();
    EXPECT_HAS(r.log, "init 0\nreport 0\n", r);
    EXPECT_HAS(r.err, "Can't open init data file - running in standalone mode", r);
    EXPECT_HAS(r.err, "called quorl_finish", r);
    EXPECT_TRUE(r.events_of("status").empty()) << r.what();
}

TEST(RuntimeStartup, SegmentNeverCreatedGivesStandaloneWithMinusOne) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--no-shm"}, {"--runner", "init", "report:1:1:0.5", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.err, "Can't set up shared mem: -1. Will run in standalone mode.", r);
    EXPECT_HAS(r.log, "report 0", r);
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
}

TEST(RuntimeStartup, GlobalNameSegmentIsAttached) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--global-shm"}, {"--runner", "init", "report:3:2:0.5", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_LACKS(r.err, "Can't set up shared mem", r);
    ASSERT_FALSE(r.events_of("status").empty()) << r.what();
    EXPECT_EQ(RUN::number_in(r.events_of("status")[0], "current_cpu_time"), 3) << r.what();
}

TEST(RuntimeStartup, NonZeroFinishWritesNoMarkerAndExitsWithTheStatus) {
    struct { const char* status; double code; } cases[] = {{"3", 3}, {"-1073741819", 3221225477.0}};
    for (const auto& c : cases) {
        std::string slot = make_slot();
        RUN r = run_app(slot, {}, {"--runner", "init", std::string("finish:") + c.status});
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_EQ(r.exit_number("code"), c.code) << r.what();
        EXPECT_FALSE(r.exit_flag("finish_called")) << r.what();
        EXPECT_FALSE(r.exit_flag("lockfile")) << "the lock is released on every exit\n" << r.what();
    }
}

TEST(RuntimeStartup, FinishBeforeStartUpSendsNothingAndWritesNoMarker) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--stray-wait", "0"}, {"--runner", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_FALSE(r.exit_flag("finish_called")) << r.what();
    EXPECT_TRUE(r.events_of("status").empty()) << "no timer thread, no final status\n" << r.what();
    EXPECT_GE(RUN::number_in(r.exit_event(), "t"), 2.0) << "the pause still happens\n" << r.what();
}

TEST(RuntimeStartup, MainThreadDropsToIdlePriorityUnlessKept) {
    struct { const char* extra; const char* expected; } cases[] = {
        {"--runner", "priority -15"}, {"--keep_normal_priority", "priority 0"}};
    for (const auto& c : cases) {
        std::string slot = make_slot();
        RUN r = run_app(slot, {}, {"--runner", c.extra, "priority", "init", "priority", "finish:0"});
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, std::string("priority 0\ninit 0\n") + c.expected + "\n", r);
    }
}

TEST(RuntimeStartup, StderrTxtIsAppendedToAndKeepsEarlierContents) {
    std::string slot = make_slot();
    ASSERT_TRUE(write_whole_file(slot + "\\stderr.txt", "line of an earlier run\n"));
    RUN r = run_app(slot, {}, {"--runner", "init", "log:line of this run", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.err.compare(0, 23, "line of an earlier run\n"), 0) << r.what();
    EXPECT_HAS(r.err, "line of this run\n", r);
    EXPECT_HAS(r.err, "called quorl_finish", r);
}

TEST(RuntimeStartup, KillDescendantsOnExitLeavesNoStray) {
    struct { bool kill; bool stray_expected; } cases[] = {{true, false}, {false, true}};
    for (const auto& c : cases) {
        std::string slot = make_slot();
        std::vector<std::string> args = {"--runner"};
        if (c.kill) args.push_back("--kill_descendants_on_exit");
        // The child says when it runs, so that the end meets a started
        // program (with its image name), not one still being created.
        for (const char* a : {"init", "spawn", "waitfile:child_running:60", "finish:0"}) args.push_back(a);
        RUN r = run_app(slot, {}, args);
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, "spawned ", r);
        EXPECT_HAS(r.log, "waitfile child_running ok\n", r);
        std::string exit = r.exit_event();
        EXPECT_EQ(has(exit, "runtime_app.exe"), c.stray_expected) << r.what();
    }
}

// ---- timer thread: control, heartbeat, status ----
//
// A control message waits in its channel until the timer thread takes it,
// and slotsim sends the next one only after that, so messages sent at a
// fixed second still arrive in order whenever the program gets there.  A
// reread_app_info sent last is the program's sign that everything before it
// has been handled.  Where the program must be at a certain step when a
// request comes, it makes a file there and slotsim sends on that file.

TEST(RuntimeControl, SuspendAndResumeInOneMessageLeaveSuspendedZero) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--at", "0.3:<suspend/><resume/>", "--at", "0.6:reread_app_info"},
                    {"--runner", "init", "wait:reread_app_info:1:60", "status", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "wait reread_app_info ok", r);
    EXPECT_HAS(r.log, "status client_lost=0 suspended=0 quit_requested=0 reread_app_info=1", r);
}

TEST(RuntimeControl, QuitStaysSetAfterALaterResume) {
    std::string slot = make_slot();
    RUN r = run_app(slot,
                    {"--at", "0.3:suspend", "--at", "0.3:quit", "--at", "0.3:resume", "--at", "0.3:reread_app_info"},
                    {"--runner", "init", "wait:reread_app_info:1:60", "status", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.events_of("control_sent").size(), 4u) << r.what();
    EXPECT_HAS(r.log, "wait reread_app_info ok\nstatus client_lost=0 suspended=0 quit_requested=1", r);
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
}

TEST(RuntimeControl, MessageWaitingBeforeStartUpIsReceived) {
    std::string slot = make_slot();
    // The program attaches only after slotsim has put the message in.
    RUNNING run = start_app(slot, {"--at", "0:<abort/>"},
                            {"--runner", "waitfile:message_sent:60", "init", "wait:abort_requested:1:60", "finish:0"});
    bool sent = run.wait_for_events("control_sent", 1, 60) && run.touch("message_sent");
    RUN r = end_app(run, !sent);
    ASSERT_TRUE(sent) << r.what();
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "waitfile message_sent ok\ninit 0\nwait abort_requested ok", r);
}

TEST(RuntimeControl, CheckpointCompletedWithPendingRequestExitsEvenWithoutActOnControl) {
    struct { const char* request; const char* field; double code; } cases[] = {
        {"quit", "quit_requested", 0}, {"abort", "abort_requested", 194}};
    for (const auto& c : cases) {
        std::string slot = make_slot();
        RUN r = run_app(slot, {"--on-file", std::string("in_section:") + c.request},
                        {"--runner", "init", "begin", "touch:in_section", std::string("wait:") + c.field + ":1:60",
                         "status", "complete", "finish:0"});
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, std::string("wait ") + c.field + " ok\n", r);
        EXPECT_HAS(r.log, std::string(c.field) + "=1", r);
        EXPECT_EQ(r.exit_number("code"), c.code) << r.what();
        EXPECT_HAS(r.log, "complete\n", r);
        EXPECT_LACKS(r.log, "completed", r);
        EXPECT_FALSE(r.exit_flag("finish_called")) << r.what();
        EXPECT_FALSE(r.exit_flag("lockfile")) << r.what();
    }
}

TEST(RuntimeControl, ActOnControlQuitEndsTheProcessWithZero) {
    // The program idles once it has started; only the quit can end it (or
    // slotsim's timeout, with code 1).
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--on-file", "started:quit"},
                    {"--owns_slot", "--read_control", "--act_on_control", "init", "touch:started", "idle"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_FALSE(r.exit_flag("timed_out")) << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_LACKS(r.log, "finish", r);
    EXPECT_FALSE(r.exit_flag("lockfile")) << r.what();
}

TEST(RuntimeControl, ActOnControlQuitInsideCriticalSectionWaitsForItsEnd) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--on-file", "in_section:quit"},
                    {"--owns_slot", "--read_control", "--act_on_control", "init", "begin", "touch:in_section",
                     "wait:quit_requested:1:60", "status", "complete", "finish:5"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "wait quit_requested ok\nstatus client_lost=0 suspended=0 quit_requested=1", r);
    EXPECT_HAS(r.log, "complete\n", r);
    EXPECT_LACKS(r.log, "completed", r);
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
}

// The suspend tests watch the main thread's published count from here: it
// stands still once the suspension has taken effect and moves again after
// the resume.  "Still" means unchanged for three seconds; a counter that
// runs moves a hundred times a second.  A reread_app_info ends the counting.

TEST(RuntimeControl, ActOnControlSuspendStopsTheMainThread) {
    // The suspend goes out twice: one resume must still undo it.
    for (const char* extra : {"--keep_normal_priority", "--suspend_all_threads"}) {
        SCOPED_TRACE(extra);
        std::string slot = make_slot();
        RUNNING run = start_app(slot,
                                {"--on-file", "suspend_now:suspend", "--on-file", "suspend_now:suspend", "--on-file",
                                 "resume_now:resume", "--on-file", "stop_now:reread_app_info"},
                                {"--read_control", "--act_on_control", "--keep_normal_priority", extra, "init",
                                 "counter:reread_app_info", "status", "finish:0"},
                                120);
        long stood_at = -2;
        bool counting = run.wait_until(60, [&] { return run.count() >= 10; });
        bool sent = counting && run.touch("suspend_now") && run.wait_for_events("control_sent", 2, 60);
        bool stood = sent && run.wait_for_count_to_stand(3, 60, &stood_at);
        bool moved = stood && run.touch("resume_now") && run.wait_until(60, [&] { return run.count() > stood_at; });
        bool stopped = moved && run.touch("stop_now");
        RUN r = end_app(run, !stopped);
        ASSERT_TRUE(counting) << "the count never moved\n" << r.what();
        ASSERT_TRUE(sent) << r.what();
        ASSERT_TRUE(stood) << "the count never stood still after the suspend\n" << r.what();
        ASSERT_TRUE(moved) << "the count stayed at " << stood_at << " after the resume\n" << r.what();
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, "status client_lost=0 suspended=0", r);
        EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    }
}

TEST(RuntimeControl, ActOnControlSuspendInsideCriticalSectionTakesEffectAtItsEnd) {
    // The suspend arrives while the program is inside the section (it says
    // so with a file) and is held back: the status still shows suspended=0
    // once the runtime has taken it.  Leaving the section applies it: the
    // counter after the section stands still (or never starts) until the
    // resume, then moves.
    for (const char* extra : {"--keep_normal_priority", "--suspend_all_threads"}) {
        SCOPED_TRACE(extra);
        std::string slot = make_slot();
        RUNNING run = start_app(slot,
                                {"--on-file", "in_section:suspend", "--on-file", "resume_now:resume", "--on-file",
                                 "stop_now:reread_app_info"},
                                {"--read_control", "--act_on_control", "--keep_normal_priority", extra, "init", "begin",
                                 "touch:in_section", "wait:suspend_pending:1:60", "status", "complete",
                                 "counter:reread_app_info", "status", "finish:0"},
                                120);
        long stood_at = -2;
        bool left = run.wait_for_log("complete\n", 60);
        bool stood = left && run.wait_for_count_to_stand(3, 60, &stood_at);
        bool moved = stood && run.touch("resume_now") && run.wait_until(60, [&] { return run.count() > stood_at; });
        bool stopped = moved && run.touch("stop_now");
        RUN r = end_app(run, !stopped);
        ASSERT_TRUE(left) << "the program never left the section\n" << r.what();
        ASSERT_TRUE(stood) << "the held-back suspension never happened\n" << r.what();
        ASSERT_TRUE(moved) << "the count stayed at " << stood_at << " after the resume\n" << r.what();
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, "wait suspend_pending ok\nstatus client_lost=0 suspended=0", r);  // held back while inside
        EXPECT_HAS(r.log, "completed\ncounter ", r);
        size_t counted = r.log.find("\ncounter ");
        ASSERT_NE(counted, std::string::npos) << r.what();
        EXPECT_HAS(r.log.substr(counted), "\nstatus client_lost=0 suspended=0", r);  // resumed
        EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    }
}

TEST(RuntimeControl, SuspendingEveryThreadNeverHangsOnThreadsStoppedInsideTheCLibrary) {
    // Two workers allocate and format numbers without a pause, so a
    // suspension stops one of them inside the heap's or the number
    // conversion's lock nearly every time.  Suspensions and resumes follow
    // one another as fast as the timer takes them, while heartbeats with
    // figures come in all along (some arrive during the suspensions); then
    // the program logs its status, and a quit comes while it is suspended.
    // A timer thread that took one of those locks meanwhile would wait for
    // ever: the next message would never be taken, and only slotsim's
    // timeout would end the program.
    const int cycles = 10;
    std::vector<std::string> sim;
    for (int i = 0; i < cycles; i++)
        for (const char* m : {"working:suspend", "working:resume"}) sim.insert(sim.end(), {"--on-file", m});
    sim.insert(sim.end(), {"--on-file", "working:reread_app_info", "--on-file", "status_logged:suspend",
                           "--on-file", "status_logged:quit"});
    const std::string figures = "0.3:<heartbeat/><wss>1234567890.123456789</wss>"
                                "<max_wss>9876543210.98765432</max_wss>";
    for (int i = 0; i < 100; i++) sim.insert(sim.end(), {"--heartbeat-at", figures});
    RUN r = run_app(make_slot(), sim,
                    {"--watch_client", "--read_control", "--act_on_control", "--suspend_all_threads", "init",
                     "workers:2", "touch:working", "wait:reread_app_info:1:100", "status", "touch:status_logged",
                     "idle"},
                    120);
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_FALSE(r.exit_flag("timed_out")) << "the program hung: a control message was never handled\n" << r.what();
    EXPECT_EQ(r.exit_number("code"), 0) << r.what();
    EXPECT_EQ(r.events_of("control_sent").size(), (size_t)(2 * cycles + 3)) << r.what();
    EXPECT_HAS(r.log, "workers 2\nwait reread_app_info ok\nstatus client_lost=0 suspended=0", r);
    EXPECT_HAS(r.log, "wss=1.23457e+09 max_wss=9.87654e+09", r);
}

TEST(RuntimeControl, AbortOfASuspendedProgramReportsInSeconds) {
    // Eight workers allocate and format numbers without a pause; every
    // thread is suspended, so one of them is stopped inside the heap's lock
    // or the number conversion's nearly every time, and then the client
    // aborts.  The report (the abort is a breakpoint on the timer thread)
    // lets the held threads go before it takes the locks and stops them
    // again, and formats without the C library: it ends in seconds, whole,
    // with -197, never at its deadline.
    for (int attempt = 0; attempt < 3; attempt++) {
        // The suspend goes when the workers run (half a second in), the
        // abort at the fifth second.
        RUN r = run_app(make_slot(), {"--on-file", "working:suspend", "--at", "5:abort"},
                        {"--watch_client", "--read_control", "--act_on_control", "--suspend_all_threads", "init",
                         "workers:8", "sleep:0.3", "touch:working", "idle"},
                        120);
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_FALSE(r.exit_flag("timed_out")) << r.what();
        EXPECT_EQ(r.exit_number("signed_code"), -197) << r.what();
        std::vector<std::string> sent = r.events_of("control_sent");
        ASSERT_EQ(sent.size(), 2u) << r.what();
        EXPECT_NE(std::string::npos, sent[0].find("suspend")) << r.what();
        double abort_at = RUN::number_in(sent[1], "t"), end_at = RUN::number_in(r.exit_event(), "t");
        EXPECT_LT(end_at - abort_at, 10.0) << "the report took " << end_at - abort_at << " s\n" << r.what();
        EXPECT_HAS(r.err, "Reason: Breakpoint Encountered (0x80000003)", r);
        EXPECT_HAS(r.err, "Exiting...", r);
        EXPECT_LACKS(r.err, "timed out after", r);
        if (HasFailure()) break;
    }
}

TEST(RuntimeControl, ActOnControlAbortEndsWithACrashReport) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--on-file", "started:abort"},
                    {"--owns_slot", "--read_control", "--act_on_control", "init", "touch:started", "idle"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_FALSE(r.exit_flag("timed_out")) << r.what();
    EXPECT_EQ(r.exit_number("signed_code"), -197) << r.what();
    EXPECT_LACKS(r.log, "finish", r);
}

TEST(RuntimeStatus, TwoReportsBeforeTheClientReadsGiveZeroThenMinus103) {
    // slotsim leaves the status channel unread until the program has made
    // both reports; the third report waits until the client has read.
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--hold-status-until", "two_reports_made"},
                    {"--runner", "init", "report:1.5:1:0.25", "report:2.5:2:0.5", "touch:two_reports_made",
                     "drained:60", "report:3.5:3:0.75", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "report 0\nreport -103\ndrained ok\nreport 0\n", r);
    std::vector<std::string> st = r.events_of("status");
    ASSERT_GE(st.size(), 2u) << r.what();
    EXPECT_EQ(RUN::number_in(st[0], "current_cpu_time"), 1.5) << r.what();
    EXPECT_EQ(RUN::number_in(st[0], "fraction_done"), 0.25) << r.what();
    EXPECT_EQ(RUN::number_in(st[1], "current_cpu_time"), 3.5) << r.what();
    EXPECT_LT(r.json.find("\"status_released\""), r.json.find("\"event\":\"status\"")) << r.what();
}

TEST(RuntimeStatus, FinalStatusCarriesOwnCpuTimePlusEarlierRunsAndTheEndOfTheRange) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--set", "wu_cpu_time=100", "--set", "fraction_done_start=0.2", "--set",
                           "fraction_done_end=0.6"},
                    {"--runner", "init", "burn:1", "cpu", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    std::vector<std::string> st = r.events_of("status");
    ASSERT_EQ(st.size(), 1u) << r.what();
    double own = -1;
    size_t p = r.log.find("cpu ");
    if (p != std::string::npos) own = atof(r.log.c_str() + p + 4);
    ASSERT_GE(own, 1.0) << r.what();
    double reported = RUN::number_in(st[0], "current_cpu_time");
    EXPECT_GE(reported, 100 + own - 0.01) << r.what();
    EXPECT_LT(reported, 100 + own + 1.5) << r.what();
    EXPECT_EQ(RUN::number_in(st[0], "checkpoint_cpu_time"), 100) << r.what();
    EXPECT_NEAR(RUN::number_in(st[0], "fraction_done"), 0.6, 1e-9) << r.what();
    EXPECT_TRUE(r.exit_flag("finish_called")) << r.what();
}

TEST(RuntimeStatus, FinalStatusNeverFallsBelowWhatTheApplicationReported) {
    // A program whose work runs in other processes (the job runner) reports
    // far more CPU time than its own: the final status must keep that figure
    // instead of replacing it with the program's own few milliseconds.
    std::string slot = make_slot();
    RUN r = run_app(slot, {}, {"--runner", "init", "report:500:400:0.5", "drained:60", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "report 0\ndrained ok\n", r);
    std::vector<std::string> st = r.events_of("status");
    ASSERT_EQ(st.size(), 2u) << r.what();
    EXPECT_EQ(RUN::number_in(st[1], "current_cpu_time"), 500) << r.what();
    EXPECT_EQ(RUN::number_in(st[1], "checkpoint_cpu_time"), 400) << r.what();
    EXPECT_EQ(RUN::number_in(st[1], "fraction_done"), 1) << r.what();
}

TEST(RuntimeStatus, TimerSendsStatusEverySecondWithoutFractionUntilFinish) {
    // The program finishes once the client has read two timer statuses.
    std::string slot = make_slot();
    RUNNING run = start_app(slot, {"--set", "wu_cpu_time=10"},
                            {"--runner", "--timer_sends_status", "init", "waitfile:two_read:60", "finish:0"});
    bool two = run.wait_for_events("status", 2, 60) && run.touch("two_read");
    RUN r = end_app(run, !two);
    ASSERT_TRUE(two) << r.what();
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "waitfile two_read ok\n", r);
    std::vector<std::string> st = r.events_of("status");
    ASSERT_GE(st.size(), 3u) << r.what();
    EXPECT_FALSE(has(st[0], "fraction_done")) << r.what();
    EXPECT_FALSE(has(st[1], "fraction_done")) << r.what();
    EXPECT_GE(RUN::number_in(st[0], "current_cpu_time"), 10) << r.what();
    EXPECT_EQ(RUN::number_in(st.back(), "fraction_done"), 1) << r.what();
}

TEST(RuntimeStatus, ReportsAreScaledIntoTheRangeLikeTheFinalStatus) {
    // This run makes up the stretch from 0.2 to 0.6 of the whole result.
    // The application's reports of its own progress and the final status
    // must both be fractions of the whole, or the client would see 0.9 followed by 0.6.
    std::string slot = make_slot();
    RUN r = run_app(slot, {"--set", "fraction_done_start=0.2", "--set", "fraction_done_end=0.6"},
                    {"--runner", "init", "report:1:0:0", "drained:60", "report:2:0:0.5", "drained:60",
                     "report:3:0:0.9", "drained:60", "report:4:0:1", "drained:60", "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    std::vector<std::string> st = r.events_of("status");
    ASSERT_EQ(st.size(), 5u) << r.what();
    const double expected[] = {0.2, 0.4, 0.56, 0.6, 0.6};
    double last = 0;
    for (size_t i = 0; i < st.size(); i++) {
        double f = RUN::number_in(st[i], "fraction_done");
        EXPECT_NEAR(f, expected[i], 1e-9) << "status " << i << "\n" << r.what();
        EXPECT_GE(f, 0.2 - 1e-9) << r.what();
        EXPECT_LE(f, 0.6 + 1e-9) << r.what();
        EXPECT_GE(f, last) << "progress went back at status " << i << "\n" << r.what();
        last = f;
    }
}

TEST(RuntimeHeartbeat, WssAndSuspendNetworkComeFromTheHeartbeatMessage) {
    // Each program waits for the field that its message sets last.
    struct { const char* text; const char* last_field; const char* expected; } cases[] = {
        {"0.3:<heartbeat/><wss>1.5e9</wss>", "wss:1.5e9", "wss=1.5e+09 max_wss=0 network_suspended=0"},
        {"0.3:<heartbeat/><max_wss>nan</max_wss><suspend_network>1</suspend_network>", "network_suspended:1",
         "wss=0 max_wss=0 network_suspended=1"},
        {"0.3:<max_wss>2e6</max_wss><suspend_network/>", "network_suspended:1",
         "wss=0 max_wss=2e+06 network_suspended=1"},
    };
    for (const auto& c : cases) {
        std::string slot = make_slot();
        std::string field(c.last_field, strcspn(c.last_field, ":"));
        RUN r = run_app(slot, {"--no-heartbeat", "--heartbeat-at", c.text},
                        {"--runner", "init", std::string("wait:") + c.last_field + ":60", "status", "finish:0"});
        ASSERT_TRUE(r.finished) << r.what();
        EXPECT_HAS(r.log, "wait " + field + " ok\nstatus ", r);
        EXPECT_HAS(r.log, c.expected, r);
    }
}

// ---- trickle and upload notices ----

TEST(RuntimeNotices, UploadStatusScanReadsBaseZeroAndReportsMalformedFiles) {
    std::string slot = make_slot();
    ASSERT_TRUE(write_whole_file(slot + "\\quorl_ufs_result_a", "<status>010</status>\n"));
    ASSERT_TRUE(write_whole_file(slot + "\\quorl_ufs_result_b", "<file_xfer_error/>\n"));
    ASSERT_TRUE(write_whole_file(slot + "\\quorl_ufs_result_c", "<status>0x1F</status>\n"));
    ASSERT_TRUE(write_whole_file(slot + "\\quorl_ufs_result_d", ""));
    // The scan runs in one timer tick: two results, then the next tick, and
    // every file has been looked at.
    RUN r = run_app(slot, {"--trickle-down-at", "0.3:<upload_file_status/>"},
                    {"--runner", "--read_trickle_down", "init", "wait:uploads:2:60", "nexttick:60", "uploads",
                     "finish:0"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "wait uploads ok\nnexttick ok\nuploads 2\n", r);
    EXPECT_HAS(r.log, "upload result_a 8\n", r);
    EXPECT_HAS(r.log, "upload result_c 31\n", r);
    EXPECT_HAS(r.err, "handle_upload_file_status: can't parse <file_xfer_error/>\n", r);
    EXPECT_HAS(r.err, "handle_upload_file_status: can't parse quorl_ufs_result_d\n", r);
    EXPECT_TRUE(exists(slot + "\\quorl_ufs_result_a")) << "status files are left in place";
}

TEST(RuntimeNotices, TrickleUpNoticesAreSentOnlyWhenPending) {
    // Both notices are pending before the timer starts, so its first message
    // carries both.  The second upload file comes once the client has read
    // that message and the timer has finished the tick that sent it (and
    // cleared what it sent); the program finishes once the client has read
    // the second message.
    std::string slot = make_slot();
    RUNNING run = start_app(slot, {},
                            {"--runner", "--send_trickle_notices", "trickle_up", "upload_file", "init",
                             "waitfile:first_read:60", "nexttick:60", "upload_file", "waitfile:second_read:60",
                             "finish:0"});
    bool first = run.wait_for_events("trickle_up", 1, 60) && run.touch("first_read");
    bool second = first && run.wait_for_events("trickle_up", 2, 60) && run.touch("second_read");
    RUN r = end_app(run, !second);
    ASSERT_TRUE(second) << r.what();
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_HAS(r.log, "waitfile first_read ok\nnexttick ok\nwaitfile second_read ok\n", r);
    std::vector<std::string> tu = r.events_of("trickle_up");
    ASSERT_EQ(tu.size(), 2u) << r.what();
    EXPECT_HAS(tu[0], "\"text\":\"<have_new_trickle_up/>\\n<have_new_upload_file/>\\n\"", r);
    EXPECT_HAS(tu[1], "\"text\":\"<have_new_upload_file/>\\n\"", r);
}

TEST(RuntimeCrash, AccessViolationReachesTheClientAsItsFullCode) {
    std::string slot = make_slot();
    RUN r = run_app(slot, {}, {"--runner", "init", "crash"});
    ASSERT_TRUE(r.finished) << r.what();
    EXPECT_EQ(r.exit_number("code"), 3221225477.0) << r.what();
    EXPECT_EQ(r.slotsim_code & 0xFF, 0x05u) << r.what();
}

}  // namespace
