// The portable file helpers: the retrying open, the existence query,
// and the retry schedule that every retrying file operation shares.
#include "support/files.h"

#include <stdlib.h>
#include <string.h>

#include "support/retry.h"
#include "support/timeutil.h"

bool retry_pause(RETRY_SCHEDULE& schedule) {
    double now = dtime();
    // The wall clock follows changes of the system time; a clock set back
    // restarts the count instead of stretching the retries by the jump.
    if (schedule.first_failure == 0 || now < schedule.first_failure) {
        schedule.first_failure = now;
    } else if (now - schedule.first_failure >= RETRY_GIVE_UP_SECONDS) {
        return false;
    }
    // rand() * 2 / 32767 seconds with msvcrt, whose RAND_MAX is 32767; written
    // against RAND_MAX so that the native tree (glibc: 2^31-1) also pauses 0..2 s.
    quorl_sleep((double)rand() * 2.0 / (double)RAND_MAX);
    return true;
}

bool path_exists(const char* path) {
    if (!path) return false;
    PATH_STAT st;
    return stat_path(path, st);
}

FILE* quorl_open_file(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    // A file that is not there is not waited for: callers probe optional
    // files (fraction-done, checkpoint, soft links) all the time.
    PATH_STAT st;
    bool exists = stat_path(path, st);
    if (strchr(mode, 'r') && !exists) return nullptr;
    // A directory is no stream, however long one waits (a job whose
    // application was a folder spent 20 s in these retries), and on POSIX
    // fopen would even open one for reading.
    if (exists && st.is_dir) return nullptr;
    FILE* f = open_path(path, mode);
    if (f) return f;
    RETRY_SCHEDULE schedule;
    while (retry_pause(schedule)) {
        // Shared reading and writing with whoever holds it.
        f = open_path_shared(path, mode);
        if (f) return f;
    }
    return nullptr;
}
