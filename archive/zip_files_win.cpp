// The container's C runtime calls as msvcrt names them (64-bit seek, tell
// and truncation, the thread-safe local time), and the default of the
// Windows name rules: on, since the files are unpacked and packed on
// Windows here.  No Windows header: msvcrt's own headers only.
#include "archive/zip_format.h"

#include <io.h>
#include <time.h>

std::atomic<bool> zip_windows_names_on{true};

int zip_seek(FILE* f, uint64_t offset) {
    if (offset > (uint64_t)INT64_MAX) return -1;
    return _fseeki64(f, (int64_t)offset, SEEK_SET);
}

int64_t zip_tell(FILE* f) { return _ftelli64(f); }

int zip_truncate(FILE* f, uint64_t size) {
    if (fflush(f) != 0) return -1;
    return _chsize_s(_fileno(f), (int64_t)size) == 0 ? 0 : -1;
}

bool zip_local_time(int64_t t, struct tm* out) {
    time_t when = (time_t)t;
    return localtime_s(out, &when) == 0;
}
