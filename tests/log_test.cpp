// Log lines: what reaches standard error and the backlog is UTF-8 text.
// Native sanitizer tree and Wine.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "support/log.h"
#include "tests/test_util.h"

// A name that is no UTF-8 (Latin-1 bytes, a cut sequence) is shown with
// \xNN where its stray bytes are, on standard error and in the backlog
// alike; well-formed text passes unchanged, however long.
TEST(LogLines, StayUtf8Text) {
    std::string long_cjk;
    for (int i = 0; i < 3000; i++) long_cjk += "字";
    struct {
        const char* name;
        std::string arg;
        std::string shown;
    } cases[] = {
        {"utf8", "café 結果 😀", "café 結果 😀"},
        {"latin1", "caf\xE9.exe", "caf\\xE9.exe"},
        {"cut sequence", "\xE7\xB5", "\\xE7\\xB5"},
        {"long", long_cjk + "\xFF", long_cjk + "\\xFF"},
    };
    TEMP_DIR tmp("log");
    ASSERT_TRUE(tmp.made());
    for (const auto& c : cases) {
        log_keep_backlog();
        StderrCapture cap;
        log_printf("application %s missing\n", c.arg.c_str());
        std::string err = cap.text();
        EXPECT_EQ("application " + c.shown + " missing\n", err) << c.name;
        // Not tmpfile(): under Wine it fails now and then while other
        // processes make theirs.
        std::string path = tmp.dir() + "/backlog.txt";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(0, log_write_backlog(f));
        fclose(f);
        EXPECT_EQ(err, read_whole_file(path)) << c.name;
        remove(path.c_str());
    }
}
