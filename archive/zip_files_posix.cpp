// The container's C runtime calls as POSIX names them (64-bit seek, tell
// and truncation, the thread-safe local time), and the default of the
// Windows name rules: off, as the native tree's file system keeps trailing
// dots and case (tests and fuzz targets switch them on to run them here).
#include "archive/zip_format.h"

#include <time.h>
#include <unistd.h>

std::atomic<bool> zip_windows_names_on{false};

int zip_seek(FILE* f, uint64_t offset) {
    if (offset > (uint64_t)INT64_MAX) return -1;
    return fseeko(f, (off_t)offset, SEEK_SET);
}

int64_t zip_tell(FILE* f) { return (int64_t)ftello(f); }

int zip_truncate(FILE* f, uint64_t size) {
    if (fflush(f) != 0) return -1;
    return ftruncate(fileno(f), (off_t)size);
}

bool zip_local_time(int64_t t, struct tm* out) {
    time_t when = (time_t)t;
    return localtime_r(&when, out) != nullptr;
}
