// The portable file helpers: the retrying open, the existence query,
// and the retry schedule that every retrying file operation shares.
#include "support/files.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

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

// The 64-bit stat: sizes beyond 2 GB must not make a file look missing.
#ifdef _WIN32
typedef struct _stat64 STAT64;
static int stat64_of(const char* path, STAT64* st) { return _stat64(path, st); }
#else
typedef struct stat STAT64;
static int stat64_of(const char* path, STAT64* st) { return stat(path, st); }
#endif

bool path_exists(const char* path) {
    if (!path) return false;
    STAT64 st;
    return stat64_of(path, &st) == 0;
}

FILE* quorl_open_file(const char* path, const char* mode) {
    if (!path || !mode) return nullptr;
    // A file that is not there is not waited for: callers probe optional
    // files (fraction-done, checkpoint, soft links) all the time.
    if (strchr(mode, 'r') && !path_exists(path)) return nullptr;
    FILE* f = fopen(path, mode);
    if (f) return f;
    RETRY_SCHEDULE schedule;
    while (retry_pause(schedule)) {
#ifdef _WIN32
        // 0x40 = _SH_DENYNO: share reading and writing with whoever holds it.
        f = _fsopen(path, mode, 0x40);
#else
        f = fopen(path, mode);
#endif
        if (f) return f;
    }
    return nullptr;
}
