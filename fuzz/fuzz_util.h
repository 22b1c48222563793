// Helpers shared by the fuzz targets.
#pragma once
#include <vector>

// The targets write one message line per error to standard error, millions
// in a run.  libFuzzer's -close_fd_mask=2 discards the target's standard
// error while keeping its own output and the sanitizers' reports, so it is
// added to the command line here (call it from LLVMFuzzerInitialize, which
// runs before libFuzzer reads its flags; the last occurrence of a flag wins).
inline void discard_target_stderr(int* argc, char*** argv) {
    static std::vector<char*> args;
    static char flag[] = "-close_fd_mask=2";
    args.assign(*argv, *argv + *argc);
    args.push_back(flag);
    args.push_back(nullptr);
    *argv = args.data();
    *argc += 1;
}
