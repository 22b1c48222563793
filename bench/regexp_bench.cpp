// Search times of the pattern engine on the names the runner sees (255
// characters at most), for patterns whose plain backtracking blows up, with
// the memo of failed positions (re_exec_w) and on the step budget alone
// (re_exec_w_budgeted).  Built and run by bench/regexp_bench.sh.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "support/regexp.h"

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

// Microseconds per search, the best of a few rounds; *result gets the answer.
double time_search(int (*fn)(const REGEXP*, const char*, int, MATCH_SPAN*), const REGEXP* re,
                   const std::string& subject, int* result) {
    double best = 1e30;
    for (int round = 0; round < 5; round++) {
        int n = 0;
        auto start = std::chrono::steady_clock::now();
        double elapsed;
        do {
            MATCH_SPAN m[4];
            *result = fn(re, subject.c_str(), 4, m);
            n++;
            elapsed = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        } while (elapsed < 20000);
        if (elapsed / n < best) best = elapsed / n;
    }
    return best;
}

// The pattern as printed: bytes outside printable ASCII as '?'.
std::string shown(const std::string& pattern) {
    std::string out = pattern;
    for (char& ch : out) {
        if ((unsigned char)ch < 0x20 || (unsigned char)ch >= 0x7f) ch = '?';
    }
    return out;
}

}  // namespace

int main() {
    const std::string a255(255, 'a');
    const struct {
        std::string pattern;
        std::string subject;
    } cases[] = {
        {"(\\w+_?)+\\.dat", "simulation_output_final_run-42.dat"},
        {"(\\w+_?)+\\.dat", repeat("a", 246) + "-run.dat"},
        {"(_|__)*\\.out$", std::string(250, '_') + "x.out"},
        {"(a|aa)*b", std::string(253, 'a') + "xb"},
        {"(a|aa)+c", a255},
        {"(((.+)+)+)+c", a255},
        {"(\\w+\\w+\\w+\\w+)+c", a255},
        {"(" + repeat("a|", 120) + "a)+c", a255},
        {repeat("a?", 120) + "c", a255},
        {repeat("(a|b)?", 40) + "c", a255},
        {repeat("(", 60) + "a" + repeat(")+", 60) + "c", a255},
        {"([\x01-\xff]+[\x01-\xff]?)+c", a255},
    };
    // Error lines of searches given up on the budget would drown the table.
    if (!freopen(
#ifdef _WIN32
            "NUL",
#else
            "/dev/null",
#endif
            "w", stderr))
        return 1;
    printf("%-40s %5s %8s %12s %8s %12s\n", "pattern", "chars", "memo", "us/search", "budget", "us/search");
    for (const auto& c : cases) {
        REGEXP* re = nullptr;
        if (re_comp_w(&re, c.pattern.c_str()) != 0) {
            printf("%-40.40s does not compile\n", shown(c.pattern).c_str());
            continue;
        }
        int memo_result, budget_result;
        double memo_us = time_search(re_exec_w, re, c.subject, &memo_result);
        double budget_us = time_search(re_exec_w_budgeted, re, c.subject, &budget_result);
        printf("%-40.40s %5zu %8d %12.1f %8d %12.1f\n", shown(c.pattern).c_str(), c.subject.size(), memo_result, memo_us,
               budget_result, budget_us);
        free(re);
    }
    return 0;
}
