// Shared by the diagnostics test programs: the crashapp fixture run as a real
// child process in a fresh directory, and what it left there.  Header-only;
// each diagnostics test program includes it from its one source file.
#pragma once
#include <windows.h>

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fixtures/fixture_launch.h"
#include "tests/test_util.h"

inline std::string fresh_dir() { return make_temp_dir("diagtest"); }

// The crash fixture is built into fixtures/ below the test programs.
inline std::string crashapp_path() { return test_program_dir() + "\\fixtures\\crashapp.exe"; }

struct RUN {
    DWORD exit_code = 0;
    bool timed_out = false;
    std::string err;     // stderr.txt
    std::string result;  // result.txt
    std::string dir;
};

// Starts crashapp (or exe, a copy of it under another name; UTF-8) with args
// in dir (a fresh one when empty) and waits for it.
inline RUN run_crashapp(const std::string& args, std::string dir = "", DWORD timeout_ms = 60000,
                        const std::string& exe = crashapp_path()) {
    RUN r;
    r.dir = dir.empty() ? fresh_dir() : dir;
    std::wstring cmd = wide_name("\"" + exe + "\" " + args);
    std::vector<wchar_t> line(cmd.begin(), cmd.end());
    line.push_back(0);
    STARTUPINFOW si;
    memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // Wine 8 under heavy parallel load now and then fails a process creation
    // with ERROR_INTERNAL_ERROR (1359); a moment later it works.
    BOOL created = FALSE;
    DWORD err = 0;
    for (int attempt = 0; attempt < 5 && !created; attempt++) {
        if (attempt) Sleep(200);
        created = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, wide_name(r.dir).c_str(),
                                 &si, &pi);
        err = created ? 0 : GetLastError();
        if (!created && err != ERROR_INTERNAL_ERROR) break;
    }
    if (!created) {
        ADD_FAILURE() << "CreateProcessW failed for " << exe << " " << args << ": " << err;
        return r;
    }
    if (WaitForSingleObject(pi.hProcess, timeout_ms) != WAIT_OBJECT_0) {
        r.timed_out = true;
        TerminateProcess(pi.hProcess, 1);
        WaitForSingleObject(pi.hProcess, 5000);
    }
    GetExitCodeProcess(pi.hProcess, &r.exit_code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    r.err = read_text_lf(r.dir + "\\stderr.txt");
    r.result = read_text_lf(r.dir + "\\result.txt");
    return r;
}

// The last 3000 characters of s, for failure messages.
inline std::string tail(const std::string& s) { return s.size() > 3000 ? s.substr(s.size() - 3000) : s; }

inline bool ends_with(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}
