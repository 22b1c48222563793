// Shared piece of the record readers' tests (init_data_test.cpp,
// prefs_test.cpp, host_info_test.cpp, coprocs_test.cpp): a reader over a
// scratch file that stands where a nested reader starts.
// Portable: native sanitizer tree and Wine.
#pragma once
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "support/xml.h"
#include "tests/test_util.h"

namespace {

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
