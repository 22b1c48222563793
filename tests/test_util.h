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

#include <string>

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

// The whole file's bytes; `missing` when it cannot be opened.
inline std::string read_whole_file(const std::string& path, const std::string& missing = std::string()) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return missing;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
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
