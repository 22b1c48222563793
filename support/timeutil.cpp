/*
 * Formats local times as text, for display and for log lines. A step that fails still leaves a
 * terminated string, empty or naming the failed call, so callers can print the result unchecked.
 */
#include "support/timeutil.h"

#include <stdio.h>
#include <time.h>

#include "support/strings.h"

const char* time_to_string(double t) {
    static char buf[100];
    time_t x = (time_t)t;
    struct tm* tm = localtime(&x);
    // strftime returns 0 when the text does not fit and leaves the buffer's contents unspecified,
    // hence the reset.
    if (!tm || !strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", tm)) buf[0] = 0;
    return buf;
}

char* log_prefix(char* buf, size_t len) {
    if (!buf || len == 0) return buf;
    time_t now = time(nullptr);
    if (now == (time_t)-1) {
        strlcpy(buf, "time() failed", len);
        return buf;
    }
    struct tm* tm = localtime(&now);
    if (!tm) {
        strlcpy(buf, "localtime() failed", len);
        return buf;
    }
    char clock[64];
    if (!strftime(clock, sizeof clock, "%H:%M:%S", tm)) {
        strlcpy(buf, "strftime() failed", len);
        return buf;
    }
    // snprintf cuts and terminates within len; a negative result is a
    // formatting failure.
    if (snprintf(buf, len, "%s (%lu):", clock, current_process_id()) < 0) {
        strlcpy(buf, "sprintf() failed", len);
    }
    return buf;
}
