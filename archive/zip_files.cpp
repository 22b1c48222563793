// The container's small file-system layer (see zip_format.h): the names go
// through support/files.h, which takes UTF-8 and uses the C runtime's wide
// calls on Windows; the rest is the C runtime's own.  The two C runtimes
// differ only in names (msvcrt has _fseeki64 and _chsize_s where POSIX has
// fseeko and ftruncate): those calls are zip_files_win.cpp's and
// zip_files_posix.cpp's, with the default of the Windows name rules.
#include "archive/zip.h"
#include "archive/zip_format.h"

#include <errno.h>
#include <vector>

#include "support/files.h"
#include "support/strings.h"

void zip_set_windows_names(bool on) { zip_windows_names_on.store(on); }

bool zip_windows_names() { return zip_windows_names_on.load(); }

ZIP_FILE_INFO zip_stat(const std::string& path) {
    ZIP_FILE_INFO info = {false, false, false, 0, 0};
    PATH_STAT st;
    if (!stat_path(path.c_str(), st)) return info;
    info.exists = true;
    info.is_dir = st.is_dir;
    info.is_regular = st.is_regular;
    info.size = st.size;
    info.mtime = (int64_t)st.mtime;
    return info;
}

static bool make_one_dir(const std::string& path) { return make_directory(path.c_str()) == 0; }

static bool is_separator(char c) { return c == '/' || c == '\\'; }

bool zip_make_dirs(const std::string& given, std::vector<std::string>* created) {
    // msvcrt's stat fails on a name with a trailing separator.
    std::string path = given;
    while (path.size() > 1 && is_separator(path.back())) path.pop_back();
    if (path.empty()) return true;
    // Walk the prefixes that end before each separator, then the whole path.
    // Roots ("" of "/x", "C:" of "C:/x") are never created.
    for (size_t i = 1; i <= path.size(); i++) {
        if (i < path.size() && !is_separator(path[i])) continue;
        if (is_separator(path[i - 1])) continue;  // "a//b"
        std::string prefix = path.substr(0, i);
        if (prefix.size() == 2 && prefix[1] == ':') continue;
        ZIP_FILE_INFO info = zip_stat(prefix);
        if (info.is_dir) continue;
        if (info.exists) return false;
        if (make_one_dir(prefix)) {
            if (created) created->push_back(prefix);
        } else if (!zip_stat(prefix).is_dir) {
            return false;
        }
    }
    return zip_stat(path).is_dir;
}

std::string zip_absolute_path(const std::string& path) {
    std::string full;
    bool windows = zip_windows_names();
    bool absolute = !path.empty() && is_separator(path[0]);
    if (windows && path.size() >= 2 && path[1] == ':') absolute = true;
    if (!absolute) {
        working_directory(full);
        full += '/';
    }
    full += path;
    // Fold "." and ".." and repeated separators.
    std::vector<std::string> parts;
    std::string head;  // "C:" on Windows, else ""
    size_t i = 0;
    if (full.size() >= 2 && full[1] == ':') { head = full.substr(0, 2); i = 2; }
    while (i <= full.size()) {
        size_t j = i;
        while (j < full.size() && !is_separator(full[j])) j++;
        std::string part = full.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = head;
    for (const std::string& p : parts) out += "/" + p;
    if (out.empty() || out == head) out += "/";
    // Windows file names compare without regard to ASCII case.
    if (windows) {
        for (char& c : out) c = ascii_lower(c);
    }
    return out;
}
