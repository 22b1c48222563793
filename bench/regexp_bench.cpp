// Search times of the pattern engine on the names the runner sees (255
// bytes at most), for patterns whose plain backtracking blows up, with the
// memo of failed positions (re_exec_w) and on the step budget alone
// (re_exec_w_budgeted), on ASCII names and on names of letters beyond ASCII
// (two to four bytes each).  Built and run by bench/regexp_bench.sh.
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

// The pattern as printed in a column of width characters: control
// characters as '?', UTF-8 as it is, cut or padded by characters.
std::string shown(const std::string& pattern, size_t width) {
    std::string out;
    size_t chars = 0;
    for (size_t i = 0; i < pattern.size();) {
        unsigned char ch = (unsigned char)pattern[i];
        size_t len = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
        if (chars == width) break;
        if (ch < 0x20 || ch == 0x7f) out += '?';
        else out.append(pattern, i, len);
        i += len;
        chars++;
    }
    return out + std::string(width - chars, ' ');
}

}  // namespace

int main() {
    const std::string a255(255, 'a');
    const struct {
        std::string pattern;
        std::string subject;
    } cases[] = {
        // everyday patterns, for the cost of a plain search
        {"\\.out$", "simulation_output_final_run-42.out"},
        {"^result_.*\\.dat$", "result_simulation_output_final_run-42.dat"},
        {"\\.out$", "résumé_結果_😀_final_run-42.out"},
        {"^[à-ÿ].*\\.dat$", "ésumé_結果_😀_final_run-42.dat"},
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
        {"([\x01-\x7f]+[\x01-\x7f]?)+c", a255},
        // names of letters beyond ASCII, up to 255 bytes
        {"^[Ää]\\.txt$", "ä.txt"},
        {"^é+\\.out$", repeat("é", 123) + ".out"},
        {"(é|éé)*b", repeat("é", 126) + "xb"},
        {"(\\W+_?)+\\.dat", repeat("é", 120) + "-run.dat"},
        {"([à-ÿ]+[à-ÿ]?)+c", repeat("ü", 127)},
        {"(((.+)+)+)+c", repeat("😀", 63)},
        {"(" + repeat("é|", 60) + "é)+c", repeat("é", 127)},
        {repeat("(é|結)?", 40) + "c", repeat("結", 85)},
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
    printf("%-40s %5s %8s %12s %8s %12s\n", "pattern", "bytes", "memo", "us/search", "budget", "us/search");
    for (const auto& c : cases) {
        REGEXP* re = nullptr;
        if (re_comp_w(&re, c.pattern.c_str()) != 0) {
            printf("%s does not compile\n", shown(c.pattern, 40).c_str());
            continue;
        }
        int memo_result, budget_result;
        double memo_us = time_search(re_exec_w, re, c.subject, &memo_result);
        double budget_us = time_search(re_exec_w_budgeted, re, c.subject, &budget_result);
        printf("%s %5zu %8d %12.2f %8d %12.2f\n", shown(c.pattern, 40).c_str(), c.subject.size(), memo_result, memo_us,
               budget_result, budget_us);
        free(re);
    }
    return 0;
}
