// Stack walker: the symbol search path, the executable's directory, the
// symbol-server settings and the names of the symbol types.  The walk itself
// is tested through the crash reports (exception_monitor_test.cpp).
#include <windows.h>

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/stack_walker.h"

namespace {

// Checks the text of the symbol search path and the settings that feed it. Each path test fills a
// SYMBOL_PATH_INPUTS by hand, has the path composed into a local buffer and compares the whole
// string, so the order of entries and the separators count too. The tests of the server settings
// go through the process environment instead, which outlives a single test, so they clear the
// variables they set.
struct PATH_CASE {
    const char* name;
    // Null stands for a variable that is not set and adds no entry.
    const char* nt;
    const char* alt;
    bool application;
    const char* symstore;
    const char* expected;
};

TEST(DiagSearchPath, Composition) {
    const char* pub = "https://pub.example/symbols";
    const char* maker = "https://maker.example/store";
    // Directories come first, then the environment's paths, then the servers. An application gets
    // server entries only when it names a project store; the download cache then lies beside the
    // executable, in C:\app\symbols. Otherwise the public server and the maker's store are added,
    // with the cache under the current directory, C:\slot\symbols. A public server already present
    // in the environment's path is not added again.
    const PATH_CASE cases[] = {
        {"plain application", nullptr, nullptr, true, "", "C:\\slot;C:\\app"},
        {"environment paths", "C:\\nt", "C:\\alt", true, "", "C:\\slot;C:\\app;C:\\nt;C:\\alt"},
        {"project store", nullptr, nullptr, true, "https://proj.example/sym",
         "C:\\slot;C:\\app;srv*C:\\app\\symbols*https://pub.example/symbols;"
         "srv*C:\\app\\symbols*https://proj.example/sym"},
        {"public server already named", "srv*x*https://pub.example/symbols", nullptr, true,
         "https://proj.example/sym",
         "C:\\slot;C:\\app;srv*x*https://pub.example/symbols;srv*C:\\app\\symbols*https://proj.example/sym"},
        {"not an application", nullptr, nullptr, false, "",
         "C:\\slot;C:\\app;srv*C:\\slot\\symbols*https://pub.example/symbols;"
         "srv*C:\\slot\\symbols*https://maker.example/store"},
    };
    for (const PATH_CASE& c : cases) {
        SYMBOL_PATH_INPUTS in;
        in.current_dir = "C:\\slot";
        in.executable_path = "C:\\app\\vorrin.exe";
        in.nt_symbol_path = c.nt;
        in.nt_alt_symbol_path = c.alt;
        in.application = c.application;
        in.symstore = c.symstore;
        in.public_server = pub;
        in.maker_store = maker;
        char out[SYMBOL_PATH_MAX];
        compose_symbol_search_path(in, out, sizeof out);
        EXPECT_STREQ(c.expected, out) << c.name;
    }
}

TEST(DiagSearchPath, NoMakerStoreConfiguredLeavesItsEntryOut) {
    SYMBOL_PATH_INPUTS in = {"C:\\slot", "C:\\app\\a.exe", nullptr, nullptr, false, "", "https://pub.example/s", ""};
    char out[SYMBOL_PATH_MAX];
    compose_symbol_search_path(in, out, sizeof out);
    EXPECT_STREQ("C:\\slot;C:\\app;srv*C:\\slot\\symbols*https://pub.example/s", out);
}

TEST(DiagSearchPath, SameDirectoryTwiceAndEmptyCurrent) {
    // Equal directories are both kept. An empty one adds neither an entry nor a semicolon, so with
    // no directory in either input the result is an empty string.
    SYMBOL_PATH_INPUTS in = {"C:\\slot", "C:\\slot\\a.exe", nullptr, nullptr, true, "", "p", "m"};
    char out[SYMBOL_PATH_MAX];
    compose_symbol_search_path(in, out, sizeof out);
    EXPECT_STREQ("C:\\slot;C:\\slot", out);
    in.current_dir = "";
    in.executable_path = "a.exe";
    compose_symbol_search_path(in, out, sizeof out);
    EXPECT_STREQ("", out);
}

TEST(DiagSearchPath, ExecutableDirectory) {
    // The cut falls at the last separator, which is dropped, but a drive's colon stays: C:\b.exe
    // and C:b.exe both give C:, while \b.exe gives an empty string.
    const struct {
        const char* path;
        const char* dir;
    } cases[] = {{"C:\\a\\b.exe", "C:\\a"}, {"C:/a/b.exe", "C:/a"}, {"C:b.exe", "C:"},
                 {"b.exe", ""},              {"\\b.exe", ""},      {"C:\\b.exe", "C:"}};
    for (auto& c : cases) {
        char out[64];
        executable_directory(c.path, out, sizeof out);
        EXPECT_STREQ(c.dir, out) << c.path;
    }
}

TEST(DiagSearchPath, UrlSettingsHaveDefaultsAndOverrides) {
    SetEnvironmentVariableA(DIAG_PUBLIC_SYMBOL_SERVER_ENV, nullptr);
    _putenv(DIAG_PUBLIC_SYMBOL_SERVER_ENV "=");
    EXPECT_STREQ("https://msdl.microsoft.com/download/symbols", public_symbol_server());
    _putenv(DIAG_PUBLIC_SYMBOL_SERVER_ENV "=https://mirror.example/sym");
    // The new value shows at once, so a setting must not be kept from an earlier call.
    EXPECT_STREQ("https://mirror.example/sym", public_symbol_server());
    _putenv(DIAG_PUBLIC_SYMBOL_SERVER_ENV "=");
    // No maker's store is operated: none by default.
    _putenv(DIAG_MAKER_SYMBOL_STORE_ENV "=https://other.example/s");
    EXPECT_STREQ("https://other.example/s", maker_symbol_store());
    _putenv(DIAG_MAKER_SYMBOL_STORE_ENV "=");
    EXPECT_STREQ("", maker_symbol_store());
}

// A setting is read from the environment in UTF-16: a share whose name the
// ANSI code page cannot spell arrives whole; one too long for the search
// path is left out (the default stands), never cut.
TEST(DiagSearchPath, UrlSettingsKeepNamesBeyondTheAnsiCodePage) {
    // The empty wide literal in front joins with the macro's narrow one, making the whole string
    // wide.
    _wputenv(L"" DIAG_PUBLIC_SYMBOL_SERVER_ENV L"=\\\\サーバー\\結果_😀");
    EXPECT_STREQ("\\\\サーバー\\結果_😀", public_symbol_server());
    std::wstring long_value = L"" DIAG_MAKER_SYMBOL_STORE_ENV L"=https://x.example/" + std::wstring(SYMBOL_PATH_MAX, L's');
    _wputenv(long_value.c_str());
    EXPECT_STREQ("", maker_symbol_store());
    // Short enough in characters, too long in UTF-8's bytes.
    std::wstring wide_value = L"" DIAG_MAKER_SYMBOL_STORE_ENV L"=" + std::wstring(SYMBOL_PATH_MAX / 2, L'結');
    // This character takes three bytes in UTF-8, so the value needs about one and a half times
    // SYMBOL_PATH_MAX.
    _wputenv(wide_value.c_str());
    EXPECT_STREQ("", maker_symbol_store());
    _wputenv(L"" DIAG_PUBLIC_SYMBOL_SERVER_ENV L"=");
    _wputenv(L"" DIAG_MAKER_SYMBOL_STORE_ENV L"=");
}

TEST(DiagSearchPath, SymbolTypeNames) {
    char out[32];
    symbol_type_name(3, out, sizeof out);
    EXPECT_STREQ("PDB", out);
    symbol_type_name(0, out, sizeof out);
    EXPECT_STREQ("-nosymbols-", out);
    // A type without a name here is written as its number.
    symbol_type_name(7, out, sizeof out);
    EXPECT_STREQ("symtype=7", out);
}

}  // namespace
