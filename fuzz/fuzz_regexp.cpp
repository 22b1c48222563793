// Compiles an arbitrary pattern and searches an arbitrary subject with it.
// Input: the pattern, a NUL byte, the subject (both cut to their bounds; a
// missing NUL makes the whole input the pattern and the subject a copy of
// it).  A pattern is refused as not UTF-8 exactly when the program's own
// UTF-8 check says it is not; such a pattern is then read as ISO-8859-1
// and searched in its UTF-8 form, so that every input reaches the matcher
// with letters beyond ASCII.  A subject that is not UTF-8 is searched as
// it is (its ill-formed bytes are units of one) and in that UTF-8 form too.
// Checks what callers rely on: spans inside the subject and inside the
// whole match, never splitting a character, entries beyond nmatch never
// written, the same result with a one-entry array, and the same answer and
// spans as the search without the memo of failed positions wherever that
// one does not give up.  The memo and the search limits keep every input
// far below the fuzzer's per-input timeout.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/regexp.h"
#include "support/utf8.h"
#include "fuzz/fuzz_util.h"

namespace {

// Each byte as the ISO-8859-1 character of its number, in UTF-8: every input
// becomes text with letters beyond ASCII.
std::string latin1_to_utf8(const char* s, size_t n) {
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            out += (char)c;
        } else {
            out += (char)(0xC0 | (c >> 6));
            out += (char)(0x80 | (c & 0x3F));
        }
    }
    return out;
}

const size_t kMaxPattern = 4096;
const size_t kMaxSubject = 4096;
const int kGuard = 0x5a5a5a5a;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// starts[i]: whether byte offset i of subject begins a character (or is the
// end), by the program's own UTF-8 check: a lead byte and the continuation
// bytes it calls for, when well-formed, are one character; any other byte
// is one of its own.
std::vector<bool> character_starts(const std::string& subject) {
    std::vector<bool> starts(subject.size() + 1, false);
    size_t i = 0;
    while (i < subject.size()) {
        starts[i] = true;
        unsigned char c = (unsigned char)subject[i];
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        if (len == 1 || i + len > subject.size() || !utf8_valid(subject.data() + i, len)) len = 1;
        i += len;
    }
    starts[subject.size()] = true;
    return starts;
}

void check_span(const std::vector<bool>& starts, const MATCH_SPAN& span) {
    check(starts[(size_t)span.start] && starts[(size_t)span.end]);
}

// Every check on a compiled pattern and one subject.
void check_search(const REGEXP* re, const std::string& subject) {
    // Room for every group plus guard entries that must stay untouched; an
    // odd nmatch also cuts the groups off in the middle.
    int nmatch = re->nsubexp;
    if (!subject.empty() && (subject[0] & 1)) nmatch = nmatch / 2;
    std::vector<MATCH_SPAN> m((size_t)nmatch + 4, MATCH_SPAN{kGuard, kGuard});
    int found = re_exec_w(re, subject.c_str(), nmatch, m.data());
    check(found == 0 || found == 1 || found == RE_ERR_LIMIT);
    for (int i = nmatch; i < nmatch + 4; i++) check(m[i].start == kGuard && m[i].end == kGuard);
    int len = (int)subject.size();
    if (found == 1 && nmatch >= 1) {
        std::vector<bool> starts = character_starts(subject);
        check(0 <= m[0].start && m[0].start <= m[0].end && m[0].end <= len);
        check_span(starts, m[0]);
        for (int i = 1; i < nmatch; i++) {
            if (m[i].start == -1 || m[i].end == -1) {
                check(m[i].start == -1 && m[i].end == -1);
            } else {
                check(m[0].start <= m[i].start && m[i].start <= m[i].end && m[i].end <= m[0].end);
                check_span(starts, m[i]);
            }
        }
    } else {
        for (int i = 0; i < nmatch; i++) check(m[i].start == -1 && m[i].end == -1);
    }

    MATCH_SPAN one[2] = {{kGuard, kGuard}, {kGuard, kGuard}};
    int again = re_exec_w(re, subject.c_str(), 1, one);
    check(again == found);
    check(one[1].start == kGuard);
    if (found == 1 && nmatch >= 1) check(one[0].start == m[0].start && one[0].end == m[0].end);

    // The memo only saves work: the search on the budget alone finds the
    // same match with the same spans, unless it gives up.  It explores a
    // superset of the memo's paths in the same order, so a limit hit with
    // the memo is hit without it too.
    std::vector<MATCH_SPAN> b((size_t)nmatch + 4, MATCH_SPAN{kGuard, kGuard});
    int budgeted = re_exec_w_budgeted(re, subject.c_str(), nmatch, b.data());
    check(budgeted == 0 || budgeted == 1 || budgeted == RE_ERR_LIMIT);
    if (budgeted != RE_ERR_LIMIT) {
        check(budgeted == found);
        for (int i = 0; i < nmatch + 4; i++) check(b[i].start == m[i].start && b[i].end == m[i].end);
    }
    if (found == RE_ERR_LIMIT) check(budgeted == RE_ERR_LIMIT);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    discard_target_stderr(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* nul = (const uint8_t*)memchr(data, 0, size);
    size_t plen = nul ? (size_t)(nul - data) : size;
    std::string pattern((const char*)data, plen < kMaxPattern ? plen : kMaxPattern);
    std::string subject;
    if (nul) {
        size_t slen = size - plen - 1;
        subject.assign((const char*)nul + 1, slen < kMaxSubject ? slen : kMaxSubject);
    } else {
        subject = pattern.substr(0, kMaxSubject);
    }
    // Embedded NULs end the subject as far as the engine is concerned.
    subject = subject.c_str();

    REGEXP* re = nullptr;
    int rc = re_comp_w(&re, pattern.c_str());
    bool well_formed = utf8_valid(pattern);
    check((rc == RE_ERR_ENCODING) == !well_formed);
    if (!well_formed) {
        check(re == nullptr);
        pattern = latin1_to_utf8(pattern.data(), pattern.size());
        rc = re_comp_w(&re, pattern.c_str());
        check(rc != RE_ERR_ENCODING);
    }
    if (rc != 0) {
        check(re == nullptr && rc < 0);
        return 0;
    }
    check(re != nullptr && re->nsubexp >= 1 && re->nsubexp <= RE_MAX_GROUPS + 1);

    check_search(re, subject);
    if (!utf8_valid(subject)) check_search(re, latin1_to_utf8(subject.data(), subject.size()));
    free(re);
    return 0;
}
