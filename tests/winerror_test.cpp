// Texts of Windows error codes (Windows tree only; runs under Wine).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "support/winerror.h"

TEST(FormatWindowsError, SystemTextThenCode) {
    char buf[256];
    std::string s = format_windows_error(2, buf, sizeof buf);
    ASSERT_GT(s.size(), strlen(" (0x2)")) << s;
    EXPECT_EQ(" (0x2)", s.substr(s.size() - 6)) << s;
    EXPECT_NE('(', s[0]) << s;
    // The text keeps its words and loses its line end.
    EXPECT_EQ(std::string::npos, s.find_first_of("\r\n")) << s;
    EXPECT_NE(' ', s[s.size() - 7]) << s;
}

TEST(FormatWindowsError, TextWithInsertsIsKept) {
    // 193 is what CreateProcess reports for a file that is not an
    // executable; its text holds an insert.
    char buf[256];
    std::string s = format_windows_error(193, buf, sizeof buf);
    EXPECT_NE(std::string::npos, s.find("%1")) << s;
    EXPECT_EQ(" (0xc1)", s.substr(s.size() - 7)) << s;
}

TEST(FormatWindowsError, UnknownCodeAndSmallBuffers) {
    char buf[256];
    EXPECT_STREQ("(unknown error)", format_windows_error(0xdeadbeef, buf, sizeof buf));
    char small[8];
    memset(small, 'Z', sizeof small);
    format_windows_error(0xdeadbeef, small, 5);
    EXPECT_STREQ("(unk", small);
    EXPECT_EQ('Z', small[5]);
    format_windows_error(2, small, 5);
    EXPECT_EQ(4u, strlen(small));
}
