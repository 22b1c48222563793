// Log lines, their backlog until stderr.txt is open, and a copy file: see
// log.h.
#include "support/log.h"

#include <string>

#include "support/errors.h"
#include "support/utf8.h"

namespace {

bool g_keeping = false;      // log_keep_backlog was called and nothing took the backlog yet
std::string g_backlog;       // the kept bytes, at most LOG_BACKLOG_MAX
size_t g_left_out = 0;       // bytes that did not fit
size_t g_left_out_lines = 0; // newlines among them
FILE* g_copy = nullptr;      // log_copy_to's file

// Appends text to the backlog as long as it fits whole; what does not fit
// is counted, never cut into a line of its own.
void keep(const char* text, size_t n) {
    if (g_left_out == 0 && g_backlog.size() + n <= LOG_BACKLOG_MAX) {
        g_backlog.append(text, n);
        return;
    }
    g_left_out += n;
    for (size_t i = 0; i < n; i++)
        if (text[i] == '\n') g_left_out_lines++;
}

}  // namespace

void log_vprintf(const char* format, va_list args) {
    if (!format) return;
    // Formatted once, so that every place gets the same bytes.
    va_list again;
    va_copy(again, args);
    char small[1024];
    int n = vsnprintf(small, sizeof small, format, args);
    std::string large;
    const char* text = small;
    if (n >= (int)sizeof small) {
        large.resize((size_t)n + 1);
        vsnprintf(&large[0], large.size(), format, again);
        text = large.c_str();
    }
    va_end(again);
    if (n <= 0) return;
    // stderr.txt is UTF-8 text that a volunteer's editor and the project's
    // tools read: a name that is no UTF-8 (the bytes of a file that declared
    // another encoding, a member name from an archive) is shown with its
    // stray bytes as \xNN rather than written raw.
    std::string shown;
    if (!utf8_valid(text, (size_t)n)) {
        shown = utf8_printable(std::string(text, (size_t)n));
        text = shown.c_str();
        n = (int)shown.size();
    }
    fwrite(text, 1, (size_t)n, stderr);
    if (g_keeping) keep(text, (size_t)n);
    if (g_copy) fwrite(text, 1, (size_t)n, g_copy);
}

void log_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    log_vprintf(format, args);
    va_end(args);
}

void log_keep_backlog() {
    g_backlog.clear();
    g_left_out = 0;
    g_left_out_lines = 0;
    g_keeping = true;
}

bool log_backlog_kept() { return g_keeping; }

int log_write_backlog(FILE* f) {
    if (!g_keeping) return 0;
    g_keeping = false;
    int rc = 0;
    if (!f) {
        rc = ERR_WRITE_FAILED;
    } else {
        if (!g_backlog.empty() && fwrite(g_backlog.data(), 1, g_backlog.size(), f) != g_backlog.size())
            rc = ERR_WRITE_FAILED;
        // A last line that was cut off by the overflow ends here, so that
        // the note stands on a line of its own.
        if (g_left_out > 0) {
            if (!g_backlog.empty() && g_backlog.back() != '\n') fputc('\n', f);
            if (fprintf(f,
                        "(%zu more bytes in %zu lines were written to vorrin's standard error before this log was "
                        "open; they are not kept here, past the first %d bytes)\n",
                        g_left_out, g_left_out_lines, (int)LOG_BACKLOG_MAX) < 0)
                rc = ERR_WRITE_FAILED;
        }
        if (fflush(f) != 0) rc = ERR_WRITE_FAILED;
    }
    std::string().swap(g_backlog);
    g_left_out = 0;
    g_left_out_lines = 0;
    return rc;
}

void log_copy_to(FILE* f) { g_copy = f; }
