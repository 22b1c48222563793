// The Win32 file helpers: retrying rename and delete, copy, absolute path,
// the two directory listings, the slot lock file and the C runtime's calls
// for a UTF-8 path.  Every name goes to the system through the wide calls,
// converted at the call (support/utf8_win.h).
#include <windows.h>

#include <direct.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <errno.h>
#include <share.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "support/errors.h"
#include "support/files.h"
#include "support/log.h"
#include "support/retry.h"
#include "support/strings.h"
#include "support/utf8.h"
#include "support/utf8_win.h"

static_assert(sizeof(HANDLE) == sizeof(void*), "find handles are kept as void*");

// The wide forms of a path and a C mode; false (errno EILSEQ) when the path
// is not well-formed UTF-8.
static bool wide_path_and_mode(const char* path, const char* mode, std::wstring& wpath, std::wstring& wmode) {
    if (!path || !mode || !to_wide(path, wpath) || !to_wide(mode, wmode)) {
        errno = EILSEQ;
        return false;
    }
    return true;
}

FILE* open_path(const char* path, const char* mode) {
    std::wstring wpath, wmode;
    if (!wide_path_and_mode(path, mode, wpath, wmode)) return nullptr;
    return _wfopen(wpath.c_str(), wmode.c_str());
}

FILE* open_path_shared(const char* path, const char* mode) {
    std::wstring wpath, wmode;
    if (!wide_path_and_mode(path, mode, wpath, wmode)) return nullptr;
    return _wfsopen(wpath.c_str(), wmode.c_str(), _SH_DENYNO);
}

int remove_path(const char* path) {
    std::wstring wpath;
    if (!path || !to_wide(path, wpath)) {
        errno = EILSEQ;
        return -1;
    }
    return _wremove(wpath.c_str());
}

int make_directory(const char* path) {
    std::wstring wpath;
    if (!path || !to_wide(path, wpath)) {
        errno = EILSEQ;
        return -1;
    }
    return _wmkdir(wpath.c_str());
}

int remove_directory(const char* path) {
    std::wstring wpath;
    if (!path || !to_wide(path, wpath)) {
        errno = EILSEQ;
        return -1;
    }
    return _wrmdir(wpath.c_str());
}

int rename_path(const char* from, const char* to) {
    std::wstring wfrom, wto;
    if (!from || !to || !to_wide(from, wfrom) || !to_wide(to, wto)) {
        errno = EILSEQ;
        return -1;
    }
    // The C runtime's rename never replaces an existing file on Windows.
    return _wrename(wfrom.c_str(), wto.c_str());
}

bool stat_path(const char* path, PATH_STAT& out) {
    out = PATH_STAT();
    std::wstring wpath;
    if (!path || !to_wide(path, wpath)) return false;
    struct _stat64 st;
    if (_wstat64(wpath.c_str(), &st) != 0) return false;
    out.is_dir = (st.st_mode & _S_IFMT) == _S_IFDIR;
    out.is_regular = (st.st_mode & _S_IFMT) == _S_IFREG;
    out.size = out.is_regular ? (unsigned long long)st.st_size : 0;
    out.mtime = (long long)st.st_mtime;
    return true;
}

bool working_directory(std::string& out) {
    out.clear();
    wchar_t buf[FILE_PATH_MAX];
    if (!_wgetcwd(buf, FILE_PATH_MAX)) return false;
    return from_wide(buf, out);
}

int quorl_rename(const char* old_path, const char* new_path) {
    if (!old_path || !new_path) return ERROR_INVALID_PARAMETER;
    std::wstring wold, wnew;
    if (!to_wide(old_path, wold) || !to_wide(new_path, wnew)) return ERROR_NO_UNICODE_TRANSLATION;
    RETRY_SCHEDULE schedule;
    for (;;) {
        // Replace an existing target; write through so that the move is on
        // disk before we report success (the checkpoint relies on it).
        if (MoveFileExW(wold.c_str(), wnew.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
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
    std::wstring wpath = wide_of(path);
    RETRY_SCHEDULE schedule;
    for (;;) {
        if (DeleteFileW(wpath.c_str())) return 0;
        if (!retry_pause(schedule)) return ERR_DELETE_FAILED;
    }
}

int copy_file_overwrite(const char* from, const char* to) {
    if (!from || !to) return ERROR_INVALID_PARAMETER;
    std::wstring wfrom, wto;
    if (!to_wide(from, wfrom) || !to_wide(to, wto)) return ERROR_NO_UNICODE_TRANSLATION;
    if (CopyFileW(wfrom.c_str(), wto.c_str(), FALSE)) return 0;
    return (int)GetLastError();
}

void make_absolute_path(const char* relative, char* out) {
    out[0] = 0;
    std::string cwd;
    if (!working_directory(cwd) || cwd.size() >= FILE_PATH_MAX) {
        // No current directory to put in front: the relative path alone
        // still names the same file, which "/" + relative would not.
        out[0] = 0;
        if (relative) utf8_strlcpy(out, relative, FILE_PATH_MAX);
        return;
    }
    strlcpy(out, cwd.c_str(), FILE_PATH_MAX);
    if (relative && relative[0]) {
        strlcat(out, "/", FILE_PATH_MAX);
        strlcat(out, relative, FILE_PATH_MAX);
    }
}

std::string full_path(const std::string& path) {
    std::wstring wpath;
    if (!to_wide(path, wpath)) return path;
    wchar_t buf[FILE_PATH_MAX];
    DWORD n = GetFullPathNameW(wpath.c_str(), FILE_PATH_MAX, buf, nullptr);
    // n counts the terminator only when the buffer was too small.
    if (n == 0 || n >= FILE_PATH_MAX) return path;
    std::string out;
    if (!from_wide(buf, n, out) || out.size() >= FILE_PATH_MAX) return path;
    return out;
}

bool is_in_working_directory(const std::string& path) {
    if (path.empty()) return false;
    std::wstring wpath;
    if (!to_wide(path, wpath)) return false;
    std::string dir;
    if (!working_directory(dir)) return false;
    dir = full_path(dir);
    wchar_t buf[FILE_PATH_MAX];
    DWORD m = GetFullPathNameW(wpath.c_str(), FILE_PATH_MAX, buf, nullptr);
    if (m == 0 || m >= FILE_PATH_MAX) return false;
    std::string full;
    if (!from_wide(buf, m, full)) return false;
    // A drive root ("C:\") already ends with the separator.
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    if (full.size() <= dir.size()) return false;
    return _strnicmp(full.c_str(), dir.c_str(), dir.size()) == 0;
}

static bool is_directory(const char* path) {
    PATH_STAT st;
    return path && stat_path(path, st) && st.is_dir;
}

// The UTF-8 form of a directory entry's name; false after a line on the
// standard error when the name holds an unpaired surrogate, which no UTF-8
// text can spell (it is shown as \uXXXX there).
static bool entry_name(const char* pattern, const wchar_t* name, std::string& out) {
    if (from_wide(name, out)) return true;
    std::string shown;
    for (const wchar_t* p = name; *p; p++) {
        bool surrogate = *p >= 0xD800 && *p <= 0xDFFF;
        bool pair = surrogate && *p <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF;
        if (pair) {
            wchar_t two[3] = {p[0], p[1], 0};
            shown += utf8_of(two);
            p++;
        } else if (surrogate) {
            char hex[16];
            snprintf(hex, sizeof hex, "\\u%04X", (unsigned)*p);
            shown += hex;
        } else {
            wchar_t one[2] = {p[0], 0};
            shown += utf8_of(one);
        }
    }
    std::string dir = pattern;
    if (dir.size() >= 2) dir.resize(dir.size() - 2);  // the "\*"
    log_printf("the name %s in %s cannot be written in UTF-8 (an unpaired surrogate); passed over\n",
               shown.c_str(), dir.c_str());
    return false;
}

bool remove_tree(const std::string& dir) {
    for (int attempt = 0; attempt < 20; attempt++) {
        WIN32_FIND_DATAW data;
        HANDLE h = FindFirstFileW(wide_of(dir + "\\*").c_str(), &data);
        if (h != INVALID_HANDLE_VALUE) {
            do {
                std::string name = utf8_of(data.cFileName);
                if (name == "." || name == "..") continue;
                std::string path = dir + "\\" + name;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    remove_tree(path);
                } else {
                    SetFileAttributesW(wide_of(path).c_str(), FILE_ATTRIBUTE_NORMAL);
                    DeleteFileW(wide_of(path).c_str());
                }
            } while (FindNextFileW(h, &data));
            FindClose(h);
        }
        if (RemoveDirectoryW(wide_of(dir).c_str())) return true;
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return true;
        Sleep(100);
    }
    return false;
}

DIR_HANDLE* dir_open(const char* path) {
    if (!is_directory(path)) return nullptr;
    DIR_HANDLE* dir = (DIR_HANDLE*)calloc(1, sizeof(DIR_HANDLE));
    if (!dir) {
        log_printf("calloc() failed in dir_open()\n");
        return nullptr;
    }
    dir->first = true;
    // Cut the path to 4093 bytes so that "\*" and the terminator fit.
    char cut[FILE_PATH_MAX - 2];
    utf8_strlcpy(cut, path, sizeof cut);
    snprintf(dir->pattern, sizeof dir->pattern, "%s\\*", cut);
    dir->find_handle = INVALID_HANDLE_VALUE;
    return dir;
}

static bool is_dot_or_dotdot(const char* name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

int dir_next(DIR_HANDLE* dir, char* name_out, int len) {
    if (!dir) return ERR_DIR_READ;
    WIN32_FIND_DATAW data;
    std::string name;
    for (;;) {
        if (dir->first) {
            dir->first = false;
            std::wstring pattern;
            if (!to_wide(dir->pattern, pattern)) return ERR_DIR_READ;
            HANDLE h = FindFirstFileW(pattern.c_str(), &data);
            if (h == INVALID_HANDLE_VALUE) {
                // A directory with no entries at all (a drive root) reports
                // "file not found"; that is the end of the list, not a fault.
                if (GetLastError() == ERROR_FILE_NOT_FOUND) return 1;
                return ERR_DIR_READ;
            }
            dir->find_handle = h;
        } else {
            // Also reached after the end: a closed search gives 1 again.
            if (dir->find_handle == INVALID_HANDLE_VALUE ||
                !FindNextFileW((HANDLE)dir->find_handle, &data)) {
                if (dir->find_handle != INVALID_HANDLE_VALUE) FindClose((HANDLE)dir->find_handle);
                dir->find_handle = INVALID_HANDLE_VALUE;
                return 1;
            }
        }
        if (!entry_name(dir->pattern, data.cFileName, name)) continue;
        if (is_dot_or_dotdot(name.c_str())) continue;
        if (name_out && len > 0) utf8_strlcpy(name_out, name.c_str(), (size_t)len);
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
    WIN32_FIND_DATAW data;
    std::string name;
    for (;;) {
        if (first_) {
            first_ = false;
            std::wstring pattern;
            if (!to_wide(pattern_, pattern)) return false;
            HANDLE h = FindFirstFileW(pattern.c_str(), &data);
            if (h == INVALID_HANDLE_VALUE) return false;
            find_handle_ = h;
        } else {
            if (find_handle_ == INVALID_HANDLE_VALUE || !FindNextFileW((HANDLE)find_handle_, &data)) {
                if (find_handle_ != INVALID_HANDLE_VALUE) FindClose((HANDLE)find_handle_);
                find_handle_ = INVALID_HANDLE_VALUE;
                return false;
            }
        }
        // Every dot name is passed over here, not only "." and "..".
        if (data.cFileName[0] == L'.') continue;
        if (!entry_name(pattern_.c_str(), data.cFileName, name)) continue;
        name_out = name;
        return true;
    }
}

void* hold_file(const char* path, int* error) {
    std::wstring wpath;
    if (!path || !to_wide(path, wpath)) {
        if (error) *error = ERROR_NO_UNICODE_TRANSLATION;
        return nullptr;
    }
    RETRY_SCHEDULE schedule;
    for (;;) {
        // Sharing reading only: every open for writing or deleting, and
        // every rename over it, fails with ERROR_SHARING_VIOLATION.
        HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
        if (h != INVALID_HANDLE_VALUE) return h;
        DWORD err = GetLastError();
        if (err != ERROR_SHARING_VIOLATION || !retry_pause(schedule)) {
            if (error) *error = (int)err;
            return nullptr;
        }
    }
}

void release_held_file(void* hold) {
    if (hold && hold != INVALID_HANDLE_VALUE) CloseHandle((HANDLE)hold);
}

bool real_path(const std::string& path, std::string& out) {
    out.clear();
    std::wstring wpath;
    if (!to_wide(path, wpath)) return false;
    // No access asked, only the name: no sharing mode stands in the way (a
    // file held without sharing, like the slot lock, opens so too), and
    // directories open with backup semantics.
    HANDLE h = CreateFileW(wpath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::vector<wchar_t> buf(FILE_PATH_MAX);
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), (DWORD)buf.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= buf.size()) {
        buf.resize((size_t)n + 1);
        n = GetFinalPathNameByHandleW(h, buf.data(), (DWORD)buf.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return false;
    std::wstring full(buf.data(), n);
    if (full.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        full = L"\\\\" + full.substr(8);
    } else if (full.compare(0, 4, L"\\\\?\\") == 0) {
        full = full.substr(4);
    }
    return from_wide(full.c_str(), out);
}

static bool handle_is_open(void* h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

int LOCK_FILE::lock(const char* path) {
    if (!path) return ERROR_INVALID_PARAMETER;
    // No sharing at all: while this handle is open, every other open of the
    // file, in this process or another, fails with ERROR_SHARING_VIOLATION.
    std::wstring wpath;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (to_wide(path, wpath)) {
        h = CreateFileW(wpath.c_str(), GENERIC_WRITE, 0, NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    } else {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    }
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
        std::wstring wpath = wide_of(path);
        RETRY_SCHEDULE schedule;
        while (!DeleteFileW(wpath.c_str())) {
            if (!retry_pause(schedule)) break;  // giving up is silent
        }
    }
    locked = false;
    return 0;
}
