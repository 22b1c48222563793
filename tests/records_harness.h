// Shared pieces of the record readers' tests (init_data_test.cpp,
// prefs_test.cpp, host_info_test.cpp, coprocs_test.cpp): scratch files
// holding a document, and a reader that stands where a nested reader starts.
// Portable: native sanitizer tree and Wine.
#pragma once
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "support/xml.h"
#include "tests/test_util.h"

namespace {

// Scratch files live in a directory of this process's own: msvcrt's
// tmpfile() picks its names in a way that collides between the test
// processes that ctest runs in parallel under Wine.
class ScratchDir {
public:
    // A new empty file opened for reading and writing (binary), or null.
    FILE* open_new() { return fopen(dir_.path("f" + std::to_string(counter_++)).c_str(), "w+b"); }
    static ScratchDir& get() {
        static ScratchDir d;
        return d;
    }

private:
    TEMP_DIR dir_{"records_scratch"};
    int counter_ = 0;
};

// A scratch file holding exactly text, rewound; null when it cannot be made.
FILE* file_with(const std::string& text) {
    FILE* f = ScratchDir::get().open_new();
    if (!f) {
        ADD_FAILURE() << "cannot create a scratch file";
        return nullptr;
    }
    fwrite(text.data(), 1, text.size(), f);
    rewind(f);
    return f;
}

// A reader over text that has consumed the first token (the element's start
// tag), the way a nested reader receives it.
struct Nested {
    FILE* f;
    TEXT_STREAM stream;
    XML_READER xp;
    explicit Nested(const std::string& text) : f(file_with(text)), stream(f), xp(&stream) {
        xp.next_tag();
    }
    ~Nested() {
        if (f) fclose(f);
    }
};

}  // namespace
