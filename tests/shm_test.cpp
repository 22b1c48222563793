// The shared-memory channel's protocol and the segment's name, in-process.
// Portable: native sanitizer tree and Wine (the attach is tested in
// runtime_test.cpp).
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "runtime/shm.h"

namespace {


TEST(ShmChannel, ReceiveFromEmptyLeavesBufferAlone) {
    SHM_CHANNEL ch;
    memset(&ch, 0, sizeof ch);
    char dest[SHM_CHANNEL_SIZE];
    strcpy(dest, "untouched");
    EXPECT_FALSE(ch.receive(dest));
    EXPECT_STREQ(dest, "untouched");
}

TEST(ShmChannel, SecondSendFailsAndKeepsTheFirstText) {
    SHM_CHANNEL ch;
    memset(&ch, 0, sizeof ch);
    EXPECT_TRUE(ch.send("<heartbeat/>"));
    EXPECT_EQ(ch.full, 1);
    EXPECT_FALSE(ch.send("<quit/>"));
    char dest[SHM_CHANNEL_SIZE];
    ASSERT_TRUE(ch.receive(dest));
    EXPECT_STREQ(dest, "<heartbeat/>");
    EXPECT_EQ(ch.full, 0);
    EXPECT_FALSE(ch.receive(dest));
    EXPECT_TRUE(ch.send("<quit/>"));
}

TEST(ShmChannel, LongTextsAreCutTo1022Characters) {
    struct { size_t length; size_t expected; } cases[] = {{0, 0}, {1022, 1022}, {1023, 1022}, {1500, 1022}};
    for (const auto& c : cases) {
        SHM_CHANNEL ch;
        memset(&ch, 0x55, sizeof ch);
        ch.full = 0;
        std::string text(c.length, 'x');
        ASSERT_TRUE(ch.send(text.c_str()));
        char dest[SHM_CHANNEL_SIZE];
        memset(dest, 0x55, sizeof dest);
        ASSERT_TRUE(ch.receive(dest));
        EXPECT_EQ(strlen(dest), c.expected) << "sent " << c.length;
        EXPECT_EQ(std::string(dest), text.substr(0, c.expected));
    }
}

TEST(ShmChannel, ReceiveNeverTrustsTheWritersTerminator) {
    // The other process may leave the message unterminated.
    SHM_CHANNEL ch;
    memset(&ch, 'y', sizeof ch);
    ch.full = 7;  // any non-zero flag means full
    char dest[SHM_CHANNEL_SIZE + 16];
    memset(dest, 0x55, sizeof dest);
    ASSERT_TRUE(ch.receive(dest));
    EXPECT_EQ(strlen(dest), (size_t)SHM_MESSAGE_MAX);
    EXPECT_EQ((unsigned char)dest[SHM_MESSAGE_MAX + 1], 0x55) << "wrote past the terminator";
    EXPECT_EQ(ch.full, 0);
}

TEST(ShmChannel, SegmentNamesUpTo255CharactersAreNeverCut) {
    char name[SHM_NAME_MAX];
    std::string base(255, 'n');
    ASSERT_EQ(make_shm_name(base.c_str(), name, sizeof name), 0);
    EXPECT_EQ(std::string(name), "shm_" + base);
    EXPECT_NE(make_shm_name(std::string(256, 'n').c_str(), name, sizeof name), 0);
    EXPECT_STREQ(name, "");
}

}  // namespace
