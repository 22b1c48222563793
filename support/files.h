// File-system helpers for a slot directory that other processes (the client
// among them) may touch at the same moment: retrying open, rename and delete,
// plain queries, directory listing, file copy and the slot lock file.
//
// quorl_open_file and path_exists are portable (files.cpp) and exist in the
// native tree too, as do the plain C-runtime calls below (one file per
// platform: files_win.cpp, files_posix.cpp); everything else wraps Win32
// calls (files_win.cpp, Windows tree only).  Paths are UTF-8 strings; the
// Windows side converts them at each call and uses the wide calls only, so a
// path that is not well-formed UTF-8 names nothing there and its call fails
// (errno EILSEQ, or ERROR_NO_UNICODE_TRANSLATION).
#pragma once
#include <stdio.h>

#include <string>

enum { FILE_PATH_MAX = 4096 };

// Opens path with the C fopen mode.  A mode with 'r' on a file that does not
// exist fails at once, as does any mode on a directory; other failures are
// retried for about 5 seconds (random pauses of up to 2 s, shared-read-write
// opens).  Returns the stream or null.
FILE* quorl_open_file(const char* path, const char* mode);

// True when stat() succeeds on path (files and directories alike).
bool path_exists(const char* path);

// What stat_path found.
struct PATH_STAT {
    bool is_dir = false;          // a directory (links followed)
    bool is_regular = false;      // a regular file (links followed)
    unsigned long long size = 0;  // bytes, for regular files
    long long mtime = 0;          // modification time, seconds since 1970
};

// The C runtime's calls for a UTF-8 path, with the 64-bit stat (sizes
// beyond 2 GB must not make a file look missing): _wfopen, _wfsopen with
// _SH_DENYNO (sharing reading and writing with whoever holds the file),
// _wremove, _wmkdir and _wstat64 on Windows; fopen, remove, mkdir and stat
// elsewhere (open_path_shared is fopen there).  Results as the C calls'.
FILE* open_path(const char* path, const char* mode);
FILE* open_path_shared(const char* path, const char* mode);
int remove_path(const char* path);
int make_directory(const char* path);
// Removes an empty directory (_wrmdir, rmdir); 0 or -1.
int remove_directory(const char* path);
// Moves a file to a name where nothing is (_wrename, rename); never
// replaces a file at to: -1 then, as for any failure.
int rename_path(const char* from, const char* to);
// True with out filled when something is at path.
bool stat_path(const char* path, PATH_STAT& out);
// The working directory; false (out empty) when the system cannot give it.
bool working_directory(std::string& out);

// Forces what the system holds of f's data (already flushed from the C
// library's buffer) to the disk: FlushFileBuffers on Windows, fsync
// elsewhere (files_win.cpp, files_posix.cpp).  0, or -1 on failure.
int flush_to_disk(FILE* f);

// Moves old_path over new_path (replace existing, write through), retrying
// for about 5 seconds.  Returns 0 or the system error code of the last try.
int quorl_rename(const char* old_path, const char* new_path);

// Deletes path; 0 also when it does not exist; -110 when it still cannot be
// deleted after about 5 seconds of retries.
int quorl_delete_file(const char* path);

// CopyFileW(from, to, replace): 0 or the system error code.
int copy_file_overwrite(const char* from, const char* to);

// out = current directory, plus "/" and relative when relative is not empty.
// out holds at least FILE_PATH_MAX bytes; the result is cut to fit.
void make_absolute_path(const char* relative, char* out);

// The full form of path as the system resolves it against the current
// directory and drive (GetFullPathNameW: "." and ".." folded, '/' made '\\').
// path itself, unchanged, when the system cannot resolve it or the result
// would not fit FILE_PATH_MAX bytes.
std::string full_path(const std::string& path);

// True when path, resolved as full_path resolves it, names an entry below
// the current directory (the slot), not the directory itself and nothing
// outside it ("../shared/x.zip", "C:\data\x.zip" and "sub\..\..\x" are
// outside).  ASCII case is ignored, as Windows names compare.  False when
// either path cannot be resolved.  Soft links are not followed: a link
// file in the slot is in it, wherever it points.
bool is_in_working_directory(const std::string& path);

// Holds path open for reading with writing and deletion denied to every
// other open, this process's own included, so that the file stays what it
// was when it was checked: nobody can write it, replace it, rename or
// delete it while held (reading it stays possible).  A file that another
// program has open for writing cannot be held; that is retried for about 5
// seconds.  Returns the hold, for release_held_file; null with the
// system's error code in *error (may be null) when it cannot be held.
void* hold_file(const char* path, int* error);
void release_held_file(void* hold);

// The full path of the file or directory at path as the system names it
// through an open handle (GetFinalPathNameByHandleW): its long names,
// never a short (8.3) alias such as INIT~0LC.XML, in the case the
// directory holds them, without the "\\?\" prefix.  What a name really
// opens, whatever its spelling.  False (out empty) when nothing can be
// opened there.
bool real_path(const std::string& path, std::string& out);

// An open directory listing; owned by the caller until dir_close.
struct DIR_HANDLE {
    char pattern[FILE_PATH_MAX];  // the directory path followed by "\*"
    bool first;                   // true until the first entry was requested
    void* find_handle;            // open search, or INVALID_HANDLE_VALUE
};

// Null when path is missing or not a directory (no message), or when memory
// runs out ("calloc() failed in dir_open()\n").
DIR_HANDLE* dir_open(const char* path);
// 0 with the next entry's name (cut to len at a character boundary;
// name_out may be null), 1 when there are no more, -143 when the directory
// cannot be read.  "." and ".." are passed over; other dot names are
// returned.  A name that no UTF-8 text can spell (an unpaired surrogate,
// which Windows allows) is passed over too, after a line on the standard
// error that names the directory and shows the name with the surrogate as
// \uXXXX: it could neither be opened again nor written into a file list.
int dir_next(DIR_HANDLE* dir, char* name_out, int len);
void dir_close(DIR_HANDLE* dir);

// Deletes the directory dir with everything in it, read-only files too.  A
// process that has just ended may hold a file or its working directory for
// a moment, so a removal that fails is tried again for up to two seconds
// (in each directory of the tree).  True when the directory is gone, also
// when it was never there.  For clean-up: it writes no log line.
bool remove_tree(const std::string& dir);

// The same listing as an object, passing over every name that begins with '.'.
class DIRECTORY_LISTER {
public:
    explicit DIRECTORY_LISTER(const char* path);
    ~DIRECTORY_LISTER();
    DIRECTORY_LISTER(const DIRECTORY_LISTER&) = delete;
    DIRECTORY_LISTER& operator=(const DIRECTORY_LISTER&) = delete;
    // True with the next entry; false at the end or when unreadable.  A
    // name that no UTF-8 text can spell is passed over as dir_next does.
    bool next(std::string& name_out);

private:
    std::string pattern_;
    bool first_;
    void* find_handle_;
};

// The slot lock: a file held open for writing with no sharing at all.
struct LOCK_FILE {
    void* handle = nullptr;  // the open file, or INVALID_HANDLE_VALUE/null
    bool locked = false;     // the lock is held

    // 0, or the system error code (32 while another process holds it).
    int lock(const char* path);
    // Closes the handle and deletes the file (retrying quietly); always 0.
    int unlock(const char* path);
};
