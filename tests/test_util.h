// Helpers shared by the portable unit tests (native tree and Wine).
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#ifdef _WIN32
#include <io.h>
#include <process.h>
#else
#include <unistd.h>
#endif

#include <string.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

// Build-tree paths arrive as the compiler saw them; under Wine a Unix path
// /x/y is reachable as Z:\x\y.  Any other path only gets backslashes.
inline std::string windows_path(const char* path) {
    std::string p = path;
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (char& c : p) {
        if (c == '/') c = '\\';
    }
    return p;
}

// fopen for a UTF-8 path, as the program's own files are opened: on Windows
// through the wide call (the narrow one would read the name in the ANSI code
// page), elsewhere as it is.
inline FILE* open_utf8(const std::string& path, const char* mode) {
#ifdef _WIN32
    std::wstring wmode(mode, mode + strlen(mode));
    std::filesystem::path p;
    try {
        p = std::filesystem::u8path(path);
    } catch (...) {
        return nullptr;  // no UTF-8: names no file
    }
    return _wfopen(p.c_str(), wmode.c_str());
#else
    return fopen(path.c_str(), mode);
#endif
}

// The whole file's bytes; `missing` when it cannot be opened.  path is UTF-8.
inline std::string read_whole_file(const std::string& path, const std::string& missing = std::string()) {
    FILE* f = open_utf8(path, "rb");
    if (!f) return missing;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

// Writes text as the whole of the file at path (UTF-8; binary, made anew; its
// folder must exist).  True when every byte was written and the file closed;
// otherwise false, with a test failure that names the path, so a caller
// that goes on without looking still fails.
inline bool write_whole_file(const std::string& path, const std::string& text) {
    FILE* f = open_utf8(path, "wb");
    if (!f) {
        ADD_FAILURE() << "cannot create " << path;
        return false;
    }
    bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    bool closed = fclose(f) == 0;
    if (!written || !closed) ADD_FAILURE() << "cannot write " << path;
    return written && closed;
}

// Text as the C runtime writes it in text mode, with each CR LF read as LF
// (a CR elsewhere stays).
inline std::string crlf_to_lf(const std::string& text) {
    std::string lf;
    for (size_t i = 0; i < text.size(); i++) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lf += text[i];
    }
    return lf;
}

// A text file written in text mode, CR LF read as LF; "" when missing.
inline std::string read_text_lf(const std::string& path) { return crlf_to_lf(read_whole_file(path)); }

// The faulting thread's block of a report: from the thread block that
// repeats the exception record to the next block; empty when there is none.
inline std::string faulting_block(const std::string& report) {
    size_t first = report.find("- Unhandled Exception Record -");
    if (first == std::string::npos) return "";
    size_t second = report.find("- Unhandled Exception Record -", first + 1);
    if (second == std::string::npos) return "";
    size_t start = report.rfind("*** Dump of thread ID", second);
    size_t end = report.find("*** Dump of thread ID", second);
    size_t messages = report.find("*** Debug Message Dump", second);
    if (end == std::string::npos || (messages != std::string::npos && messages < end)) end = messages;
    if (start == std::string::npos) start = second;
    return report.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Text with every CR dropped (files written in text mode or by cmd.exe).
inline std::string without_cr(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != '\r') out += c;
    }
    return out;
}

// Redirects file descriptor 2 into a file for the lifetime of the object;
// text() ends the capture and returns what was written (later calls return
// the same text).  ctest runs every test as its own process, all at once, so
// the capture file's name carries the process id and a serial number; under
// Wine, msvcrt's tmpfile() is not safe across parallel processes.
class StderrCapture {
public:
    StderrCapture() {
        static int serial = 0;
        path_ = testing::TempDir() + "vorrin_stderr_" + std::to_string((long)getpid()) + "_" +
                std::to_string(serial++) + ".txt";
        fflush(stderr);
        file_ = fopen(path_.c_str(), "w+b");
        if (!file_) {
            ADD_FAILURE() << "cannot create " << path_ << " to capture standard error";
            return;
        }
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() { text(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() {
        if (!file_) return text_;
        fflush(stderr);
        dup2(saved_, 2);
        close(saved_);
        fseek(file_, 0, SEEK_SET);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
        fclose(file_);
        file_ = nullptr;
        remove(path_.c_str());
        return text_;
    }

private:
    std::string path_;
    FILE* file_ = nullptr;
    int saved_ = -1;
    std::string text_;
};

// A fresh, empty directory under the system's temporary directory for the
// portable tests, "vorrin_TAG_PID_N", removed with everything in it when the
// object ends.  A name that exists already (left by an earlier run whose
// process id has come back) is never taken over.  made() is false, after a
// test failure, when no directory could be made.  The Windows-only tests use
// make_temp_dir of fixture_launch.h, with the wide file calls.
class TEMP_DIR {
public:
    explicit TEMP_DIR(const char* tag) {
        static int serial = 0;
        std::error_code ec;
        std::filesystem::path root = std::filesystem::temp_directory_path(ec);
        if (ec) {
            ADD_FAILURE() << "no temporary directory: " << ec.message();
            return;
        }
        for (int attempt = 0; attempt < 1000; attempt++) {
            std::filesystem::path p = root / ("vorrin_" + std::string(tag) + "_" + std::to_string((long)getpid()) +
                                              "_" + std::to_string(serial++));
            if (std::filesystem::create_directory(p, ec)) {
                dir_ = p.string();
                return;
            }
            if (ec) {
                ADD_FAILURE() << "cannot create " << p.string() << ": " << ec.message();
                return;
            }
        }
        ADD_FAILURE() << "every name for a temporary directory \"" << tag << "\" is taken";
    }
    // A process that has just ended may hold its files for a moment more
    // (Windows), so the removal is tried for up to two seconds; what still
    // stands then is left behind without a failure.
    ~TEMP_DIR() {
        if (dir_.empty()) return;
        for (int attempt = 0; attempt < 20; attempt++) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            if (!ec) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    TEMP_DIR(const TEMP_DIR&) = delete;
    TEMP_DIR& operator=(const TEMP_DIR&) = delete;

    bool made() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + separator() + name; }
    // True when nothing is left in the directory.
    bool is_empty() const {
        std::error_code ec;
        return std::filesystem::is_empty(dir_, ec) && !ec;
    }
    static const char* separator() {
#ifdef _WIN32
        return "\\";
#else
        return "/";
#endif
    }

private:
    std::string dir_;
};

// A TEMP_DIR that is the working directory while the object lives; the
// previous working directory comes back before the directory is removed.
// entered() is false, after a test failure, when either step failed.
class TEMP_CWD : public TEMP_DIR {
public:
    explicit TEMP_CWD(const char* tag) : TEMP_DIR(tag) {
        if (!made()) return;
        std::error_code ec;
        old_ = std::filesystem::current_path(ec);
        if (!ec) std::filesystem::current_path(dir(), ec);
        if (ec) {
            ADD_FAILURE() << "cannot change into " << dir() << ": " << ec.message();
            return;
        }
        entered_ = true;
    }
    ~TEMP_CWD() {
        if (!entered_) return;
        std::error_code ec;
        std::filesystem::current_path(old_, ec);
        if (ec) ADD_FAILURE() << "cannot change back to " << old_.string() << ": " << ec.message();
    }

    bool entered() const { return entered_; }

private:
    std::filesystem::path old_;
    bool entered_ = false;
};

// A new scratch file holding exactly text, open for reading and writing
// (binary) and rewound; null, after a test failure, when it cannot be made.
// The caller closes it.  The files live in one TEMP_DIR of this process,
// removed when the program ends: under Wine 8, tmpfile() in test processes
// that ctest runs in parallel sometimes fails and sometimes hands two
// processes the same file (measured: 8 processes x 1000 files gave both).
inline FILE* file_with(const std::string& text) {
    static TEMP_DIR dir("scratch");
    static int counter = 0;
    std::string name = dir.path("f" + std::to_string(counter++));
    FILE* f = fopen(name.c_str(), "w+b");
    if (!f) {
        ADD_FAILURE() << "cannot create the scratch file " << name;
        return nullptr;
    }
    if (fwrite(text.data(), 1, text.size(), f) != text.size()) ADD_FAILURE() << "cannot write " << name;
    rewind(f);
    return f;
}
