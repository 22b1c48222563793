// The shared-memory channel's protocol and the segment's name, in-process.
// Portable: native sanitizer tree and Wine; the Windows tree also attaches
// to a segment made here the way the client makes it.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <string>

#include "runtime/shm.h"

namespace {


// Exercises a one-message channel: send stores a text and raises the full flag, receive copies the
// text out and clears the flag, and a send to a full channel is refused. The portable channel
// tests keep the channel on the stack and set its bytes directly, so they need no second process.
// The Windows test maps one named segment twice in the same process, one view acting as the client
// and the other as the application.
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
    // Taking the first text frees the channel, so the send refused above now succeeds.
    EXPECT_TRUE(ch.send("<quit/>"));
}

TEST(ShmChannel, LongTextsAreCutTo1022Characters) {
    struct { size_t length; size_t expected; } cases[] = {{0, 0}, {1022, 1022}, {1023, 1022}, {1500, 1022}};
    for (const auto& c : cases) {
        SHM_CHANNEL ch;
        // Non-zero filler here and in dest makes a missing terminator show up as a wrong length
        // instead of being hidden by zeros.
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
    // The 16 spare bytes keep a small overrun inside this array, where the 0x55 check below can
    // see it.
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
    // One character over the limit must fail and also clear the name left by the successful call
    // above.
    EXPECT_NE(make_shm_name(std::string(256, 'n').c_str(), name, sizeof name), 0);
    EXPECT_STREQ(name, "");
}

#ifdef _WIN32
TEST(ShmChannel, AttachFindsAPlainNameSegmentAndKeepsItsWaitingMessage) {
    char name[64];
    // The process id keeps test processes running at the same time from sharing a segment.
    snprintf(name, sizeof name, "shm_rt_attach_%lu", GetCurrentProcessId());
    void* mapping = nullptr;
    CLIENT_SHM* view = nullptr;
    EXPECT_NE(attach_client_shm(name, mapping, view), 0) << "attached a segment nobody created";
    EXPECT_EQ(mapping, nullptr);
    EXPECT_EQ(view, nullptr);

    // Windows zero-fills a mapping backed by the paging file, so every channel starts empty
    // without a memset.
    HANDLE created = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, SHM_SEGMENT_SIZE, name);
    ASSERT_NE(created, nullptr);
    CLIENT_SHM* client = (CLIENT_SHM*)MapViewOfFile(created, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->control.send("<quit/>"));  // left before the application attaches

    ASSERT_EQ(attach_client_shm(name, mapping, view), 0);
    ASSERT_NE(view, nullptr);
    char dest[SHM_CHANNEL_SIZE];
    ASSERT_TRUE(view->control.receive(dest));
    EXPECT_STREQ(dest, "<quit/>");
    // The receive went through the other view, so the cleared flag seen here proves both views
    // share memory.
    EXPECT_EQ(client->control.full, 0);
    EXPECT_TRUE(view->status.send("<fraction_done>0.5</fraction_done>"));
    EXPECT_EQ(((unsigned char*)client)[5120], 1) << "status channel lives at offset 5120";
    // The flag takes byte 5120, so the text starts one byte later.
    EXPECT_STREQ((char*)client + 5121, "<fraction_done>0.5</fraction_done>");
    UnmapViewOfFile(view);
    CloseHandle((HANDLE)mapping);
    UnmapViewOfFile(client);
    CloseHandle(created);
}
#endif

}  // namespace
