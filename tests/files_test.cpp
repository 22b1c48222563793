// File helpers: the retrying open and its real 5-second schedule, the
// existence query (portable, both trees); rename, delete, copy, absolute
// paths, the two directory listings and the slot lock against a second real
// process (Windows tree).
//
// Built twice: files_test (everything quick) and, with FILES_SLOW_TESTS,
// files_slow_test (the operations that must wait out the whole schedule).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/timeutil.h"
#include "tests/test_util.h"

#ifdef _WIN32
#include <direct.h>
#include <windows.h>

#include "support/utf8_win.h"
#include "tests/fixtures/fixture_launch.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A private scratch directory per test, removed afterwards.
class Scratch : public TEMP_DIR {
public:
    Scratch() : TEMP_DIR("files") {}
    void write(const std::string& name, const std::string& text) const { write_whole_file(path(name), text); }
    // The marker given as second argument stands for a file that cannot be read, so a comparison
    // with expected contents then fails with a readable text in the report.
    std::string read(const std::string& name) const { return read_whole_file(path(name), "<missing>"); }
};

}  // namespace

#ifndef FILES_SLOW_TESTS

TEST(FilesOpen, ReadOfMissingFileFailsAtOnce) {
    Scratch s;
    double start = dtime();
    EXPECT_EQ(nullptr, quorl_open_file(s.path("missing.txt").c_str(), "r"));
    // Mode rb+ opens for update but, like r, does not create the file. Both calls must therefore
    // fail on a missing name, and neither may wait for it.
    EXPECT_EQ(nullptr, quorl_open_file(s.path("missing.txt").c_str(), "rb+"));
    // A retried open would take the whole five-second schedule; far less
    // means it was not retried, however busy the machine.
    EXPECT_LT(dtime() - start, 4.0) << "a missing file must not be waited for";
}

// A directory never opens as a stream, in any mode, and is not waited for:
// a folder named as a task's application took 20 s of these retries.
TEST(FilesOpen, DirectoryFailsAtOnceInEveryMode) {
    Scratch s;
    ASSERT_EQ(0, make_directory(s.path("folder").c_str()));
    double start = dtime();
    for (const char* mode : {"r", "rb", "w", "ab", "r+"})
        EXPECT_EQ(nullptr, quorl_open_file(s.path("folder").c_str(), mode)) << mode;
    EXPECT_LT(dtime() - start, 4.0) << "a directory must not be waited for";
}

TEST(FilesOpen, WritesAndReadsBack) {
    Scratch s;
    FILE* f = quorl_open_file(s.path("a.txt").c_str(), "w");
    // Asserted, not just expected, because the writes and reads that follow would run on a null
    // stream.
    ASSERT_NE(nullptr, f);
    fputs("hello", f);
    // The text may sit in the stream's buffer until the close, so the file is sure to be complete
    // for the second open only after this call.
    fclose(f);
    f = quorl_open_file(s.path("a.txt").c_str(), "r");
    ASSERT_NE(nullptr, f);
    // Zero-filled because the check on fgets does not stop the test: if the read fails, the
    // comparison below still gets a terminated string.
    char buf[16] = {0};
    EXPECT_NE(nullptr, fgets(buf, sizeof buf, f));
    fclose(f);
    EXPECT_STREQ("hello", buf);
}

TEST(FilesQueries, Existence) {
    Scratch s;
    s.write("five", "12345");
    EXPECT_TRUE(path_exists(s.path("five").c_str()));
    EXPECT_TRUE(path_exists(s.dir().c_str())) << "directories exist too";
    EXPECT_FALSE(path_exists(s.path("missing").c_str()));
}

#ifdef _WIN32

TEST(FilesDelete, MissingIsSuccessAtOnceAndExistingIsRemoved) {
    Scratch s;
    double start = dtime();
    // The result tells that nothing is left under the name, not that something was removed: an
    // absent file and a deleted one both give 0.
    EXPECT_EQ(0, quorl_delete_file(s.path("missing").c_str()));
    EXPECT_LT(dtime() - start, 4.0) << "a missing file must not be retried for five seconds";
    s.write("x", "x");
    EXPECT_EQ(0, quorl_delete_file(s.path("x").c_str()));
    EXPECT_FALSE(path_exists(s.path("x").c_str()));
}

TEST(FilesRename, ReplacesExistingTarget) {
    Scratch s;
    s.write("new", "new contents");
    // The target exists beforehand on purpose. The C library's own rename on Windows refuses an
    // existing target, so this is the case that quorl_rename has to cover.
    s.write("old", "old");
    EXPECT_EQ(0, quorl_rename(s.path("new").c_str(), s.path("old").c_str()));
    EXPECT_EQ("new contents", s.read("old"));
    // Together with the contents check this shows a move: the target holds the source's text and
    // the source name is gone.
    EXPECT_FALSE(path_exists(s.path("new").c_str()));
}

TEST(FilesCopy, ReplacesTargetAndReportsSystemCode) {
    Scratch s;
    s.write("from", "copied");
    s.write("to", "old target");
    EXPECT_EQ(0, copy_file_overwrite(s.path("from").c_str(), s.path("to").c_str()));
    EXPECT_EQ("copied", s.read("to"));
    EXPECT_EQ("copied", s.read("from"));
    // The failure comes back as the Windows error code itself. The target exists at this point, so
    // the code can only be about the missing source.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, copy_file_overwrite(s.path("none").c_str(), s.path("to").c_str()));
}

TEST(FilesAbsolutePath, CurrentDirectoryWithForwardSlash) {
    Scratch s;
    // The current directory belongs to the whole process, so it is remembered here and put back at
    // the end of the test.
    char saved[FILE_PATH_MAX];
    ASSERT_NE(nullptr, _getcwd(saved, sizeof saved));
    ASSERT_EQ(0, _chdir(s.dir().c_str()));
    char cwd[FILE_PATH_MAX];
    // The directory is read back from the system, so that the expected values use its spelling and
    // not the one s.dir() happens to have.
    ASSERT_NE(nullptr, _getcwd(cwd, sizeof cwd));
    struct {
        const char* relative;
        std::string expected;
    } cases[] = {
        {"x.txt", std::string(cwd) + "/x.txt"},
        {"", cwd},
        {"sub\\y", std::string(cwd) + "/sub\\y"},
    };
    for (const auto& c : cases) {
        char out[FILE_PATH_MAX];
        // Only the joining slash is added and the rest stays as given. With the current directory
        // C:\t, x.txt gives C:\t/x.txt and sub\y gives C:\t/sub\y; an empty name gives C:\t
        // without a slash at its end.
        make_absolute_path(c.relative, out);
        EXPECT_EQ(c.expected, out) << "relative \"" << c.relative << "\"";
    }
    // A relative path that would overflow is cut, and the buffer stays terminated.
    std::string long_name(FILE_PATH_MAX * 2, 'n');
    // The buffer is 16 bytes longer than the limit and filled with a marker, so a write past
    // FILE_PATH_MAX shows up as a changed byte.
    std::vector<char> out(FILE_PATH_MAX + 16, '#');
    make_absolute_path(long_name.c_str(), out.data());
    // A length of FILE_PATH_MAX - 1 puts the terminator on the last permitted byte, and the next
    // check wants the byte after it still to be the marker.
    EXPECT_EQ((size_t)FILE_PATH_MAX - 1, strlen(out.data()));
    EXPECT_EQ('#', out[FILE_PATH_MAX]);
    // Windows does not remove a directory that is some process's current one, so the test has to
    // leave it before s is destroyed and cleans up.
    _chdir(saved);
}

// Unlike make_absolute_path, full_path normalises: it turns slashes into backslashes and resolves
// the dot parts, so a directory reached by two spellings gives one text.
TEST(FilesFullPath, ResolvedAgainstTheCurrentDirectory) {
    Scratch s;
    char saved[FILE_PATH_MAX];
    ASSERT_NE(nullptr, _getcwd(saved, sizeof saved));
    ASSERT_EQ(0, _chdir(s.dir().c_str()));
    char cwd[FILE_PATH_MAX];
    ASSERT_NE(nullptr, _getcwd(cwd, sizeof cwd));
    std::string here = cwd;
    // A path that starts with a backslash names no drive and takes that of the current directory.
    // With Z:\t\files as the current directory, \top\.\f becomes Z:\top\f.
    std::string drive = here.substr(0, 2);  // "Z:" under Wine
    struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"x.txt", here + "\\x.txt"},
        {".", here},
        {"sub/../y.txt", here + "\\y.txt"},
        {"a/b", here + "\\a\\b"},
        {"\\top\\.\\f", drive + "\\top\\f"},
        {"C:\\x\\..\\y", "C:\\y"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, full_path(c.path)) << "path \"" << c.path << "\"";
    // A result that would not fit comes back as the path given.
    std::string long_name(FILE_PATH_MAX + 10, 'n');
    // The name alone is 10 characters over the limit, before any directory is put in front. A
    // caller gets it back unresolved and sees no error.
    EXPECT_EQ(long_name, full_path(long_name));
    _chdir(saved);
}

// What the runner may delete: only entries below the slot, whatever the
// spelling; the slot itself and everything outside it are not in it.
TEST(FilesInWorkingDirectory, OnlyEntriesBelowTheCurrentDirectory) {
    Scratch s;
    char saved[FILE_PATH_MAX];
    ASSERT_NE(nullptr, _getcwd(saved, sizeof saved));
    ASSERT_EQ(0, _chdir(s.dir().c_str()));
    char cwd[FILE_PATH_MAX];
    ASSERT_NE(nullptr, _getcwd(cwd, sizeof cwd));
    std::string here = cwd;
    // Cuts off the last component: C:\t\files gives C:\t. A file there lies one level above the
    // working directory and must be refused.
    std::string parent = here.substr(0, here.find_last_of('\\'));
    std::string sibling = here + "_sibling\\x.zip";  // shares the slot's name as a prefix
    struct {
        std::string path;
        bool inside;
    } cases[] = {
        {"in.zip", true},
        {"sub/in.zip", true},
        {"sub\\..\\in.zip", true},
        {here + "\\in.zip", true},
        {"IN.ZIP", true},
        {".", false},
        {"", false},
        {"sub/..", false},
        {"../in.zip", false},
        {"..\\..\\shared\\common_input.zip", false},
        {"sub/../../in.zip", false},
        {parent + "\\in.zip", false},
        {sibling, false},
        {"C:\\windows\\win.ini", false},
        {"\\top.zip", false},
    };
    // None of these files is created, so the answer has to come from the path alone. Dot parts
    // count after they are resolved: sub\..\in.zip stays inside, while in sub/../../in.zip the
    // first .. cancels sub and the second leaves the directory.
    for (const auto& c : cases) EXPECT_EQ(c.inside, is_in_working_directory(c.path)) << "path \"" << c.path << "\"";
    _chdir(saved);
}

// A slot whose name the ANSI code page cannot spell ("??" there): its
// entries are in it by their full path and with ".." through the slot's own
// name, and its sibling is not.
TEST(FilesInWorkingDirectory, SlotNamedBeyondTheAnsiCodePage) {
    Scratch s;
    for (const char* name : {"結果", "😀"}) {
        SCOPED_TRACE(name);
        std::string slot = s.path(name);
        ASSERT_EQ(0, make_directory(slot.c_str()));
        wchar_t saved[FILE_PATH_MAX];
        ASSERT_GT(GetCurrentDirectoryW(FILE_PATH_MAX, saved), 0u);
        ASSERT_TRUE(SetCurrentDirectoryW(wide_name(slot).c_str()));
        std::string here;
        EXPECT_TRUE(working_directory(here));
        EXPECT_TRUE(is_in_working_directory("progress.txt"));
        EXPECT_TRUE(is_in_working_directory(here + "\\progress.txt")) << here;
        EXPECT_TRUE(is_in_working_directory(std::string("..\\") + name + "\\progress.txt"));
        EXPECT_FALSE(is_in_working_directory(here + "_sibling\\progress.txt"));
        EXPECT_FALSE(is_in_working_directory(".."));
        SetCurrentDirectoryW(saved);
    }
}

// Collects the names of one directory and checks the protocol of dir_next on the way: 0 for each
// name, 1 at the end. The names are sorted because the system promises no order.
static std::vector<std::string> list_with_dir_next(const std::string& dir) {
    std::vector<std::string> names;
    DIR_HANDLE* d = dir_open(dir.c_str());
    // The fatal ASSERT macros need a function that returns void, so the null handle is reported
    // here and then handled by an early return.
    EXPECT_NE(nullptr, d) << dir;
    if (!d) return names;
    char name[256];
    int rc;
    while ((rc = dir_next(d, name, sizeof name)) == 0) names.push_back(name);
    EXPECT_EQ(1, rc);
    EXPECT_EQ(1, dir_next(d, name, sizeof name)) << "the end stays the end";
    dir_close(d);
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FilesListing, DirNextKeepsDotNamesListerDropsThem) {
    Scratch s;
    s.write("a", "");
    s.write(".hidden", "");
    s.write("b", "");
    ASSERT_TRUE(CreateDirectoryA(s.path("sub").c_str(), NULL));
    // Files and subdirectories are listed alike. The entries . and .. are left out, while another
    // name with a leading dot is kept.
    EXPECT_EQ((std::vector<std::string>{".hidden", "a", "b", "sub"}), list_with_dir_next(s.dir()));

    DIRECTORY_LISTER lister(s.dir().c_str());
    std::vector<std::string> names;
    std::string name;
    while (lister.next(name)) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "sub"}), names);
    // A lister that has reached its end stays there; a further call does not start the listing
    // again.
    EXPECT_FALSE(lister.next(name));
}

TEST(FilesListing, NameIsCutToBufferAndMayBeNull) {
    Scratch s;
    s.write("longer_name", "");
    DIR_HANDLE* d = dir_open(s.dir().c_str());
    ASSERT_NE(nullptr, d);
    // Five bytes hold four characters and the terminator, so longer_name arrives as "long". The
    // cut is not reported: the result is still 0.
    char small[5] = "####";
    EXPECT_EQ(0, dir_next(d, small, sizeof small));
    EXPECT_STREQ("long", small);
    // The directory holds a single file, so this second call is at the end, and a null buffer must
    // not change that answer.
    EXPECT_EQ(1, dir_next(d, nullptr, 0));
    dir_close(d);
    d = dir_open(s.dir().c_str());
    ASSERT_NE(nullptr, d);
    // On a fresh handle the null buffer meets a real entry and still gives 0, so a caller can step
    // over entries or test for an empty directory without wanting the names.
    EXPECT_EQ(0, dir_next(d, nullptr, 0));
    dir_close(d);
}

TEST(FilesListing, FileOrMissingPathGivesNullWithoutMessage) {
    Scratch s;
    s.write("plain", "x");
    testing::internal::CaptureStderr();
    EXPECT_EQ(nullptr, dir_open(s.path("plain").c_str()));
    EXPECT_EQ(nullptr, dir_open(s.path("missing").c_str()));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // A lister on a path that cannot be listed behaves like one on an empty directory: next gives
    // false at once.
    DIRECTORY_LISTER on_file(s.path("plain").c_str());
    std::string name;
    EXPECT_FALSE(on_file.next(name));
    DIRECTORY_LISTER on_missing(s.path("missing").c_str());
    EXPECT_FALSE(on_missing.next(name));
}

// The tree goes whole, read-only files and names beyond the code page
// included; a missing directory counts as gone; a file that another open
// holds without sharing keeps its directory, and the call says so after
// its two seconds of retries.
TEST(FilesRemoveTree, RemovesEverythingOrSaysItCouldNot) {
    Scratch s;
    std::string root = s.path("tree");
    ASSERT_EQ(0, make_directory(root.c_str()));
    ASSERT_EQ(0, make_directory((root + "\\sub").c_str()));
    ASSERT_EQ(0, make_directory((root + "\\sub\\結果").c_str()));
    write_whole_file(root + "\\top.txt", "x");
    write_whole_file(root + "\\sub\\結果\\😀.dat", "y");
    std::string read_only = root + "\\sub\\locked.txt";
    write_whole_file(read_only, "z");
    ASSERT_TRUE(SetFileAttributesW(wide_of(read_only).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(remove_tree(root));
    EXPECT_FALSE(path_exists(root.c_str()));
    EXPECT_TRUE(remove_tree(root)) << "a missing directory is gone already";

    std::string held_dir = s.path("held");
    ASSERT_EQ(0, make_directory(held_dir.c_str()));
    LOCK_FILE lock;
    ASSERT_EQ(0, lock.lock((held_dir + "\\open").c_str()));
    double start = dtime();
    EXPECT_FALSE(remove_tree(held_dir));
    double took = dtime() - start;
    EXPECT_GE(took, 1.5) << "gave up without its retries";
    EXPECT_LT(took, 30.0);
    EXPECT_TRUE(path_exists(held_dir.c_str()));
    lock.unlock((held_dir + "\\open").c_str());
    EXPECT_TRUE(remove_tree(held_dir));
}

TEST(FilesLock, SecondProcessHoldingTheFileGivesSharingViolation) {
    Scratch s;
    FIXTURE_JOB job;
    std::string lock_path = s.path("quorl_lockfile");
    HANDLE holder = job.start("hold \"" + lock_path + "\" forever touch \"" + s.path("ready") + "\" sleep 60",
                              s.dir());
    ASSERT_NE(nullptr, holder);
    ASSERT_TRUE(wait_for_file(s.path("ready"), 30)) << "the fixture never signalled that it holds the file";

    LOCK_FILE lock;
    EXPECT_EQ(ERROR_SHARING_VIOLATION, lock.lock(lock_path.c_str()));
    EXPECT_FALSE(lock.locked);

    job.kill_all();
    EXPECT_EQ(0, lock.lock(lock_path.c_str()));
    EXPECT_TRUE(lock.locked);
    // A second lock in the same process fails too, and must not cost the
    // first one its handle.
    LOCK_FILE again;
    EXPECT_EQ(ERROR_SHARING_VIOLATION, again.lock(lock_path.c_str()));
    EXPECT_EQ(ERROR_SHARING_VIOLATION, lock.lock(lock_path.c_str()));
    EXPECT_TRUE(lock.locked);
    EXPECT_EQ(0, lock.unlock(lock_path.c_str()));
    EXPECT_FALSE(lock.locked);
    EXPECT_FALSE(path_exists(lock_path.c_str())) << "unlock deletes the lock file";
    EXPECT_EQ(0, again.lock(lock_path.c_str())) << "released for the next holder";
    again.unlock(lock_path.c_str());
}

// A held file stays what it was: it can be read, by this process and
// another, but not written, replaced, renamed or deleted until it is
// released.
TEST(FilesHold, HeldFileCanBeReadButNotChangedUntilReleased) {
    Scratch s;
    s.write("in.zip", "archive bytes");
    s.write("other.zip", "other bytes");
    std::string path = s.path("in.zip");
    int error = -1;
    void* hold = hold_file(path.c_str(), &error);
    ASSERT_NE(nullptr, hold) << "error " << error;
    FILE* r = open_path(path.c_str(), "rb");
    EXPECT_NE(nullptr, r);
    if (r) fclose(r);
    EXPECT_EQ(nullptr, open_path(path.c_str(), "wb"));
    EXPECT_EQ(nullptr, open_path(path.c_str(), "ab"));
    EXPECT_FALSE(DeleteFileW(wide_name(path).c_str()));
    EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, GetLastError());
    EXPECT_FALSE(MoveFileExW(wide_name(s.path("other.zip")).c_str(), wide_name(path).c_str(),
                             MOVEFILE_REPLACE_EXISTING));
    EXPECT_NE(0, rename_path(path.c_str(), s.path("moved.zip").c_str()));
    // A second hold (the same archive listed twice) is fine.
    void* again = hold_file(path.c_str(), &error);
    EXPECT_NE(nullptr, again);
    release_held_file(again);
    release_held_file(hold);
    EXPECT_EQ("archive bytes", s.read("in.zip"));
    FILE* w = open_path(path.c_str(), "wb");
    EXPECT_NE(nullptr, w) << "still held after the release";
    if (w) fclose(w);
    // What cannot be held says why.
    EXPECT_EQ(nullptr, hold_file(s.path("missing.zip").c_str(), &error));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, error);
}

// The real name of a file is what it opens, whatever its spelling: its
// short (8.3) name, which every file has under Wine, and another case give
// its long name as the directory holds it; a directory too.
TEST(FilesRealPath, ShortNamesAndOtherSpellingsGiveTheLongName) {
    Scratch s;
    s.write("init_data.xml", "x");
    ASSERT_EQ(0, make_directory(s.path("Long Folder Name").c_str()));
    std::string dir;
    ASSERT_TRUE(real_path(s.dir(), dir));
    wchar_t short_name[MAX_PATH];
    DWORD n = GetShortPathNameW(wide_name(s.path("init_data.xml")).c_str(), short_name, MAX_PATH);
    ASSERT_TRUE(n > 0 && n < MAX_PATH);
    std::string alias = utf8_of(short_name);
    ASSERT_NE(alias, s.path("init_data.xml")) << "no short name to test with";
    struct {
        std::string spelt, real;
    } cases[] = {
        {alias, dir + "\\init_data.xml"},
        {s.path("INIT_DATA.XML"), dir + "\\init_data.xml"},
        {s.path("long folder name"), dir + "\\Long Folder Name"},
        {s.path("Long Folder Name\\..\\init_data.xml"), dir + "\\init_data.xml"},
    };
    for (const auto& c : cases) {
        std::string real;
        EXPECT_TRUE(real_path(c.spelt, real)) << c.spelt;
        EXPECT_EQ(c.real, real) << c.spelt;
    }
    std::string none;
    EXPECT_FALSE(real_path(s.path("missing.txt"), none));
    EXPECT_EQ("", none);
}

#endif  // _WIN32

#else  // FILES_SLOW_TESTS: each waits out the whole retry schedule

// The missing directory never appears, so every attempt fails and the whole schedule is waited
// out. A failed open for writing is thus retried, while a read of a missing file is given up at
// once.
TEST(FilesRetrySchedule, OpenForWritingInMissingDirectoryGivesUpAfterFiveSeconds) {
    Scratch s;
    std::string path = s.path("no_such_dir") + Scratch::separator() + "x.txt";
    double start = dtime();
    FILE* f = quorl_open_file(path.c_str(), "w");
    double elapsed = dtime() - start;
    EXPECT_EQ(nullptr, f);
    if (f) fclose(f);
    EXPECT_GE(elapsed, 5.0) << "gave up too early";
    // 5 s plus at most one 2 s pause; the bound only shows that it gives up.
    EXPECT_LE(elapsed, 30.0) << "did not give up";
}

#ifdef _WIN32

// A held target cannot be replaced: after the schedule the result is the
// system's code of the last attempt; delete gives -110.
TEST(FilesRetrySchedule, RenameOntoAndDeleteOfHeldFileFailAfterRetries) {
    Scratch s;
    FIXTURE_JOB job;
    s.write("source", "x");
    std::string held = s.path("held");
    ASSERT_NE(nullptr, job.start("hold \"" + held + "\" forever touch \"" + s.path("ready") + "\" sleep 60",
                                 s.dir()));
    // Without this wait the rename could run before the fixture has the file, and succeed.
    ASSERT_TRUE(wait_for_file(s.path("ready"), 30));
    double start = dtime();
    int rc = quorl_rename(s.path("source").c_str(), held.c_str());
    double elapsed = dtime() - start;
    // Which of the two codes the last attempt gives is left open, so both are accepted.
    EXPECT_TRUE(rc == ERROR_SHARING_VIOLATION || rc == ERROR_ACCESS_DENIED) << "rc " << rc;
    EXPECT_GE(elapsed, 5.0);
    EXPECT_LE(elapsed, 30.0) << "did not give up";
    EXPECT_EQ("x", s.read("source")) << "the source stays where it was";
    // The clock starts anew, since otherwise the seconds spent on the rename would satisfy the
    // lower bound for the delete.
    start = dtime();
    EXPECT_EQ(-110, quorl_delete_file(held.c_str()));
    EXPECT_GE(dtime() - start, 5.0);
}

#endif  // _WIN32
#endif  // FILES_SLOW_TESTS
