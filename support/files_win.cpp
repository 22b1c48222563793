// The Win32 file helpers: retrying rename and delete, copy, absolute path,
// the two directory listings and the slot lock file.
#include <windows.h>

#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <stdlib.h>
#include <string.h>

#include "support/files.h"
#include "support/retry.h"
#include "support/strings.h"

static_assert(sizeof(HANDLE) == sizeof(void*), "find handles are kept as void*");

int quorl_rename(const char* old_path, const char* new_path) {
    if (!old_path || !new_path) return ERROR_INVALID_PARAMETER;
    RETRY_SCHEDULE schedule;
    for (;;) {
        // Replace an existing target; write through so that the move is on
        // disk before we report success (the checkpoint relies on it).
        if (MoveFileExA(old_path, new_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return 0;
        }
        DWORD err = GetLastError();
        if (!retry_pause(schedule)) return (int)err;
    }
}

int flush_to_disk(FILE* f) {
    // A stream without a system handle has nothing the system could hold.
    HANDLE h = (HANDLE)_get_osfhandle(_fileno(f));
    if (h == INVALID_HANDLE_VALUE) return 0;
    return FlushFileBuffers(h) ? 0 : -1;
}

int quorl_delete_file(const char* path) {
    if (!path || !path_exists(path)) return 0;
    RETRY_SCHEDULE schedule;
    for (;;) {
        if (DeleteFileA(path)) return 0;
        if (!retry_pause(schedule)) return -110;
    }
}

int copy_file_overwrite(const char* from, const char* to) {
    if (!from || !to) return ERROR_INVALID_PARAMETER;
    if (CopyFileA(from, to, FALSE)) return 0;
    return (int)GetLastError();
}

void make_absolute_path(const char* relative, char* out) {
    out[0] = 0;
    if (!_getcwd(out, FILE_PATH_MAX)) {
        // No current directory to put in front: the relative path alone
        // still names the same file, which "/" + relative would not.
        out[0] = 0;
        if (relative) strlcpy(out, relative, FILE_PATH_MAX);
        return;
    }
    if (relative && relative[0]) {
        strlcat(out, "/", FILE_PATH_MAX);
        strlcat(out, relative, FILE_PATH_MAX);
    }
}

std::string full_path(const std::string& path) {
    char buf[FILE_PATH_MAX];
    DWORD n = GetFullPathNameA(path.c_str(), sizeof buf, buf, nullptr);
    // n counts the terminator only when the buffer was too small.
    if (n == 0 || n >= sizeof buf) return path;
    return std::string(buf, n);
}

bool is_in_working_directory(const std::string& path) {
    if (path.empty()) return false;
    char cwd[FILE_PATH_MAX];
    DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
    if (n == 0 || n >= sizeof cwd) return false;
    std::string dir = full_path(cwd);
    char buf[FILE_PATH_MAX];
    DWORD m = GetFullPathNameA(path.c_str(), sizeof buf, buf, nullptr);
    if (m == 0 || m >= sizeof buf) return false;
    std::string full(buf, m);
    // A drive root ("C:\") already ends with the separator.
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    if (full.size() <= dir.size()) return false;
    return _strnicmp(full.c_str(), dir.c_str(), dir.size()) == 0;
}

static bool is_directory(const char* path) {
    struct _stat64 st;
    return path && ::_stat64(path, &st) == 0 && (st.st_mode & _S_IFDIR);
}

DIR_HANDLE* dir_open(const char* path) {
    if (!is_directory(path)) return nullptr;
    DIR_HANDLE* dir = (DIR_HANDLE*)calloc(1, sizeof(DIR_HANDLE));
    if (!dir) {
        fprintf(stderr, "calloc() failed in dir_open()\n");
        return nullptr;
    }
    dir->first = true;
    // Cut the path to 4093 characters so that "\*" and the terminator fit.
    char cut[FILE_PATH_MAX - 2];
    strlcpy(cut, path, sizeof cut);
    snprintf(dir->pattern, sizeof dir->pattern, "%s\\*", cut);
    dir->find_handle = INVALID_HANDLE_VALUE;
    return dir;
}

static bool is_dot_or_dotdot(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

int dir_next(DIR_HANDLE* dir, char* name_out, int len) {
    if (!dir) return -143;
    WIN32_FIND_DATAA data;
    for (;;) {
        if (dir->first) {
            dir->first = false;
            HANDLE h = FindFirstFileA(dir->pattern, &data);
            if (h == INVALID_HANDLE_VALUE) {
                // A directory with no entries at all (a drive root) reports
                // "file not found"; that is the end of the list, not a fault.
                if (GetLastError() == ERROR_FILE_NOT_FOUND) return 1;
                return -143;
            }
            dir->find_handle = h;
        } else {
            // Also reached after the end: a closed search gives 1 again.
            if (dir->find_handle == INVALID_HANDLE_VALUE ||
                !FindNextFileA((HANDLE)dir->find_handle, &data)) {
                if (dir->find_handle != INVALID_HANDLE_VALUE) FindClose((HANDLE)dir->find_handle);
                dir->find_handle = INVALID_HANDLE_VALUE;
                return 1;
            }
        }
        if (is_dot_or_dotdot(data.cFileName)) continue;
        if (name_out && len > 0) strlcpy(name_out, data.cFileName, (size_t)len);
        return 0;
    }
}

void dir_close(DIR_HANDLE* dir) {
    if (!dir) return;
    if (dir->find_handle != INVALID_HANDLE_VALUE) FindClose((HANDLE)dir->find_handle);
    free(dir);
}

DIRECTORY_LISTER::DIRECTORY_LISTER(const char* path)
    : first_(true), find_handle_(INVALID_HANDLE_VALUE) {
    // An unusable path leaves the pattern empty, so that next() fails.
    if (is_directory(path)) {
        pattern_ = path;
        pattern_ += "\\*";
    }
}

DIRECTORY_LISTER::~DIRECTORY_LISTER() {
    if (find_handle_ != INVALID_HANDLE_VALUE) FindClose((HANDLE)find_handle_);
}

bool DIRECTORY_LISTER::next(std::string& name_out) {
    if (pattern_.empty()) return false;
    WIN32_FIND_DATAA data;
    for (;;) {
        if (first_) {
            first_ = false;
            HANDLE h = FindFirstFileA(pattern_.c_str(), &data);
            if (h == INVALID_HANDLE_VALUE) return false;
            find_handle_ = h;
        } else {
            if (find_handle_ == INVALID_HANDLE_VALUE || !FindNextFileA((HANDLE)find_handle_, &data)) {
                if (find_handle_ != INVALID_HANDLE_VALUE) FindClose((HANDLE)find_handle_);
                find_handle_ = INVALID_HANDLE_VALUE;
                return false;
            }
        }
        // Every dot name is passed over here, not only "." and "..".
        if (data.cFileName[0] == '.') continue;
        name_out = data.cFileName;
        return true;
    }
}

static bool handle_is_open(void* h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

int LOCK_FILE::lock(const char* path) {
    if (!path) return ERROR_INVALID_PARAMETER;
    // No sharing at all: while this handle is open, every other open of the
    // file, in this process or another, fails with ERROR_SHARING_VIOLATION.
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // A second, failing lock() must not lose the handle of a lock held.
        if (!locked) handle = INVALID_HANDLE_VALUE;
        return (int)err;
    }
    handle = h;
    locked = true;
    return 0;
}

int LOCK_FILE::unlock(const char* path) {
    if (handle_is_open(handle)) CloseHandle((HANDLE)handle);
    handle = INVALID_HANDLE_VALUE;
    if (path && path_exists(path)) {
        RETRY_SCHEDULE schedule;
        while (!DeleteFileA(path)) {
            if (!retry_pause(schedule)) break;  // giving up is silent
        }
    }
    locked = false;
    return 0;
}
