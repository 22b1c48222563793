// Diagnostics set-up: the init-data facts, and the redirection, archiving
// and start/shutdown order of the crashapp fixture run as a real child
// process in a fresh directory.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "diagnostics/diagnostics.h"
#include "tests/diagnostics_harness.h"

namespace {

// Checks the diagnostics set-up at two levels. The table test calls diagnostics_read_init_data in
// this process on documents written to a temporary directory. The others start crashapp with a
// mode and a flags value, wait for it to end, and then compare the exit code, the stream files and
// the result.txt it left. Files that the child should find must be written to its directory before
// run_crashapp; a test that passes no directory gets a new one and finds its path in r.dir. A path
// counts as existing when the system returns attributes for it, so a directory would count too.
bool exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(DiagInitData, Table) {
    // Each row pairs a document with the state expected after reading it. The address joins host
    // and port and stays empty unless the proxy switch is found inside proxy_info. Ports may be
    // hexadecimal: 0x1F90 is 8080. A port too large to parse leaves the earlier 81 in place.
    const struct {
        const char* name;
        const char* xml;
        const char* data_dir;
        const char* symstore;
        bool proxy;
        const char* address;
    } cases[] = {
        {"all values",
         "<app_init_data>\n<quorl_dir>C:\\data</quorl_dir>\n<symstore>https://s.example</symstore>\n"
         "<proxy_info>\n<use_http_proxy/>\n<http_server_name>proxy.lan</http_server_name>\n"
         "<http_server_port>0x1F90</http_server_port>\n</proxy_info>\n</app_init_data>\n",
         "C:\\data", "https://s.example", true, "proxy.lan:8080"},
        {"data dir after the end tag", "<app_init_data>\n</app_init_data>\n<quorl_dir>C:\\late</quorl_dir>\n",
         "", "", false, ""},
        {"host and port without the switch",
         "<app_init_data>\n<proxy_info>\n<http_server_name>h</http_server_name>\n"
         "<http_server_port>80</http_server_port>\n</proxy_info>\n",
         "", "", false, ""},
        {"port not a number keeps the earlier one",
         "<app_init_data>\n<proxy_info>\n<use_http_proxy/>\n<http_server_name>h</http_server_name>\n"
         "<http_server_port>81</http_server_port>\n"
         "<http_server_port>99999999999999999999</http_server_port>\n</proxy_info>\n</app_init_data>\n",
         "", "", true, "h:81"},
        // The document as the record reader reads it: elements by their
        // place, not by a line that happens to hold the tag.
        {"switch as a number, all on one line",
         "<app_init_data><proxy_info><use_http_proxy>1</use_http_proxy><http_server_name>p</http_server_name>"
         "<http_server_port>3128</http_server_port></proxy_info><quorl_dir>C:\\one</quorl_dir></app_init_data>\n",
         "C:\\one", "", true, "p:3128"},
        {"tags inside an unknown element are not the facts",
         "<app_init_data>\n<app_file_info>\n<quorl_dir>C:\\decoy</quorl_dir>\n<symstore>x</symstore>\n"
         "<use_http_proxy/>\n</app_file_info>\n</app_init_data>\n",
         "", "", false, ""},
        {"proxy switch outside proxy_info",
         "<app_init_data>\n<use_http_proxy/>\n<http_server_name>h</http_server_name>\n</app_init_data>\n",
         "", "", false, ""},
    };
    std::string dir = fresh_dir();
    for (auto& c : cases) {
        std::string path = dir + "\\init_data.xml";
        ASSERT_TRUE(write_whole_file(path, c.xml)) << path;
        // A new state for each row keeps values of the previous document from passing for results
        // of this one. The checks below are EXPECTs, which do not return early, so the delete is
        // reached even when one fails.
        DIAG_STATE* s = new DIAG_STATE();
        diagnostics_read_init_data(path.c_str(), *s);
        EXPECT_STREQ(c.data_dir, s->data_dir) << c.name;
        EXPECT_STREQ(c.symstore, s->symstore) << c.name;
        EXPECT_EQ(c.proxy, s->proxy_enabled) << c.name;
        EXPECT_STREQ(c.address, s->proxy_address) << c.name;
        delete s;
    }
    DIAG_STATE* s = new DIAG_STATE();
    // A file that cannot be opened is tolerated, and the data directory stays empty.
    diagnostics_read_init_data((dir + "\\missing.xml").c_str(), *s);
    EXPECT_STREQ("", s->data_dir);
    delete s;
}

// ---------------------------------------------------------------- set-up in a child

TEST(DiagSetup, RuntimeFlagsAppendToStderrOnly) {
    std::string dir = fresh_dir();
    ASSERT_TRUE(write_whole_file(dir + "\\stderr.txt", "earlier line\n")) << dir;
    RUN r = run_crashapp("start 0x227", dir);
    EXPECT_EQ(0u, r.exit_code);
    // The earlier line is still there, so this flags value appends to an existing stderr.txt
    // instead of truncating it.
    EXPECT_EQ("earlier line\nline to stderr\n", r.err);
    // The fixture reports two set-up calls: the first succeeds and the second is refused with
    // -178, while the output above shows that the first one's redirection stays in force.
    EXPECT_NE(std::string::npos, r.result.find("first 0 second -178")) << r.result;
    EXPECT_NE(std::string::npos, r.result.find("started 1")) << r.result;
    EXPECT_NE(std::string::npos, r.result.find("after shutdown 0")) << r.result;
    // With these flags no archive is made and stdout gets no file.
    EXPECT_FALSE(exists(dir + "\\stderr.old"));
    EXPECT_FALSE(exists(dir + "\\stdout.txt"));
}

TEST(DiagSetup, CreatesStderrWhenMissing) {
    // The same flags as in the append case, but in an empty directory: appending must also create
    // the file.
    RUN r = run_crashapp("start 0x227");
    EXPECT_EQ("line to stderr\n", r.err);
}

TEST(DiagSetup, ConflictingFlagsTouchNoStream) {
    RUN r = run_crashapp("start 0xA0");
    EXPECT_EQ(0u, r.exit_code);
    // Here even the first call returns -178, because the flags contradict each other. The process
    // still runs on to exit code 0.
    EXPECT_NE(std::string::npos, r.result.find("first -178 second -178")) << r.result;
    EXPECT_NE(std::string::npos, r.result.find("started 1")) << r.result;
    // The flags are refused before any stream is opened, so not even an empty stderr.txt appears.
    EXPECT_FALSE(exists(r.dir + "\\stderr.txt"));
}

TEST(DiagSetup, ArchiveAndOverwrite) {
    std::string dir = fresh_dir();
    ASSERT_TRUE(write_whole_file(dir + "\\stderr.txt", "old run\n")) << dir;
    ASSERT_TRUE(write_whole_file(dir + "\\stdout.txt", "old out\n")) << dir;
    // Archive both, overwrite stderr, append stdout.
    RUN r = run_crashapp("start 0xD8", dir);
    // The .old files hold the text from before this run, so archiving has to happen before
    // stderr.txt is overwritten; otherwise the old text would be lost.
    EXPECT_EQ("old run\n", read_text_lf(dir + "\\stderr.old"));
    EXPECT_EQ("old out\n", read_text_lf(dir + "\\stdout.old"));
    EXPECT_EQ("line to stderr\n", r.err);
    // The old text is now in both stdout.old and stdout.txt: archiving leaves the original content
    // in place for the append that follows.
    EXPECT_EQ("old out\nline to stdout\n", read_text_lf(dir + "\\stdout.txt"));
}

TEST(DiagSetup, InitDataFactsOfTheSlot) {
    std::string dir = fresh_dir();
    // The child runs with dir as its current directory, so the document has to be there before it
    // starts.
    ASSERT_TRUE(write_whole_file(dir + "\\init_data.xml",
                                "<app_init_data>\n<quorl_dir>D:\\client</quorl_dir>\n<proxy_info>\n"
                                "<use_http_proxy/>\n<http_server_name>px</http_server_name>\n"
                                "<http_server_port>0x10</http_server_port>\n</proxy_info>\n</app_init_data>\n"))
        << dir;
    RUN r = run_crashapp("init_data 0x227", dir);
    // The facts are matched as one block, which also fixes their order. The port 0x10 comes out as
    // 16, and symstore is empty because the document has none.
    EXPECT_NE(std::string::npos, r.result.find("result 0\ndata_dir [D:\\client]\nsymstore []\nproxy 1 [px:16]"))
        << r.result;
}

}  // namespace
