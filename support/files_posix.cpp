// The file helpers of the native tree that have a Win32 twin in files_win.cpp.
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

#include "support/files.h"

// Thin POSIX wrappers beneath the portable open and existence query; each tries once and leaves
// retries to its caller.
int flush_to_disk(FILE* f) { return fsync(fileno(f)) == 0 ? 0 : -1; }

FILE* open_path(const char* path, const char* mode) { return fopen(path, mode); }

// POSIX fopen takes no lock, so shared opening needs nothing extra.
FILE* open_path_shared(const char* path, const char* mode) { return fopen(path, mode); }

int remove_path(const char* path) { return remove(path); }

// The umask still clears bits: 022 gives 0755.
int make_directory(const char* path) { return mkdir(path, 0777); }

int remove_directory(const char* path) { return rmdir(path); }

int rename_path(const char* from, const char* to) {
    // rename would replace a file at to; the contract is that it does not.
    struct stat st;
    if (!from || !to || stat(to, &st) == 0) return -1;
    return rename(from, to);
}

bool stat_path(const char* path, PATH_STAT& out) {
    // Reset first, so a failure leaves no stale fields.
    out = PATH_STAT();
    struct stat st;
    if (!path || stat(path, &st) != 0) return false;
    out.is_dir = S_ISDIR(st.st_mode);
    out.is_regular = S_ISREG(st.st_mode);
    out.size = out.is_regular ? (unsigned long long)st.st_size : 0;
    out.mtime = (long long)st.st_mtime;
    return true;
}

bool working_directory(std::string& out) {
    out.clear();
    // A path over 4095 bytes fails, leaving out empty.
    std::vector<char> buf(4096);
    if (!getcwd(buf.data(), buf.size())) return false;
    out = buf.data();
    return true;
}
