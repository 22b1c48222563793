// The runner's archive steps end to end: the real vorrin.exe under slotsim in
// a fresh slot per case, with the fixture (or a batch file) as its tasks.
// Input archives are made with the project's own ZIP writer; the output
// archive is read back through its central directory (to see every entry,
// duplicates included) and extracted with the project's reader to compare
// contents.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "archive/zip.h"
#include "support/utf8_win.h"
#include "tests/runner_harness.h"

// ---------------------------------------------------------------------------
// Archives and job files

typedef std::map<std::string, std::string> FILE_SET;  // name -> content

// Makes archive `path` holding `files` under their bare names.
static void make_zip(const TEST_SLOT& s, const std::string& path, const FILE_SET& files) {
    static int counter = 0;
    std::string stage = s.dir + "\\stage" + std::to_string(counter++);
    CreateDirectoryA(stage.c_str(), NULL);
    std::vector<std::string> names;
    for (const auto& f : files) {
        write_whole_file(stage + "\\" + f.first, f.second);
        names.push_back(stage + "\\" + f.first);
    }
    ASSERT_EQ(quorl_zip(ZIP_IT, path, &names), 0) << "cannot make " << path;
}

static unsigned get16(const std::string& b, size_t p) {
    return (unsigned char)b[p] | (unsigned char)b[p + 1] << 8;
}
static unsigned long get32(const std::string& b, size_t p) {
    return get16(b, p) | (unsigned long)get16(b, p + 2) << 16;
}

// Entry names of the central directory in archive order; an archive that
// cannot be read gives a single entry "<unreadable: ...>".
static std::vector<std::string> central_directory(const std::string& path) {
    std::string b = read_whole_file(path);
    std::vector<std::string> names;
    size_t end = std::string::npos;
    for (size_t p = b.size() >= 22 ? b.size() - 22 : 0; b.size() >= 22; p--) {
        if (get32(b, p) == 0x06054b50UL) {
            end = p;
            break;
        }
        if (p == 0) break;
    }
    if (end == std::string::npos) return {"<unreadable: no end record in " + path + ">"};
    unsigned count = get16(b, end + 10);
    size_t p = get32(b, end + 16);
    for (unsigned i = 0; i < count; i++) {
        if (p + 46 > b.size() || get32(b, p) != 0x02014b50UL) {
            names.push_back("<unreadable: bad central header>");
            break;
        }
        size_t n = get16(b, p + 28), extra = get16(b, p + 30), comment = get16(b, p + 32);
        names.push_back(b.substr(p + 46, n));
        p += 46 + n + extra + comment;
    }
    return names;
}

static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The archive's members with their contents, extracted with the project's
// reader into a scratch directory of the case.
static FILE_SET extracted(const TEST_SLOT& s, const std::string& archive) {
    static int counter = 0;
    std::string dir = s.dir + "\\extract" + std::to_string(counter++);
    ZIP_OPTIONS options;
    memset(&options, 0, sizeof options);
    FILE_SET out;
    int r = zip_extract(archive, dir, options);
    if (r != 0) {
        out["<extract result>"] = std::to_string(r);
        return out;
    }
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return out;
    do {
        std::string name = fd.cFileName;
        if (name == "." || name == "..") continue;
        out[name] = read_whole_file(dir + "\\" + name);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
    return out;
}

// Names of the slot's initial_file_list, one per line.
static std::vector<std::string> initial_list(const TEST_SLOT& s) {
    std::vector<std::string> names;
    for (const std::string& l : split_lines(s.read("initial_file_list"))) {
        if (!l.empty()) names.push_back(l);
    }
    return names;
}

static bool has(const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

struct ARCHIVES {
    std::vector<std::string> inputs;    // unzip_input zipfilenames
    std::string output;                 // zip_output zipfilename ("" for none)
    std::vector<std::string> patterns;  // zip_output filename patterns, raw XML text
};

static std::string job_with_archives(const std::vector<JOB_TASK>& tasks, const ARCHIVES& a) {
    std::string x = job_xml(tasks);
    std::string more;
    if (!a.inputs.empty()) {
        more += "  <unzip_input>\n";
        for (const std::string& n : a.inputs) more += "    <zipfilename>" + n + "</zipfilename>\n";
        more += "  </unzip_input>\n";
    }
    if (!a.output.empty() || !a.patterns.empty()) {
        more += "  <zip_output>\n    <zipfilename>" + a.output + "</zipfilename>\n";
        for (const std::string& p : a.patterns) more += "    <filename>" + p + "</filename>\n";
        more += "  </zip_output>\n";
    }
    x.insert(x.find("</job_desc>"), more);
    return x;
}

// A task that runs the fixture with its standard output into `stdout_file`.
static JOB_TASK fx_out(const std::string& actions, const std::string& stdout_file) {
    JOB_TASK t = fx(actions);
    t.extra = "    <stdout_filename>" + stdout_file + "</stdout_filename>\n";
    return t;
}

// Runs the job in the slot and asserts a normal end (status 0, finish marker).
#define EXPECT_FINISHED(r)                                   \
    do {                                                     \
        ASSERT_TRUE((r).has_exit) << (r).describe();         \
        EXPECT_EQ((r).code, 0) << (r).describe();            \
        EXPECT_TRUE((r).finish_called) << (r).describe();    \
        EXPECT_TRUE((r).nothing_left()) << (r).stray;        \
    } while (0)

// The cores as vorrin sees them (the same C++ runtime under the same Wine).
static int cores() { return zip_core_count(); }

// How many times part occurs in text.
static size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// The line of log that follows the first line holding `after`, without its
// "HH:MM:SS (PID):" start; "" when there is none.
static std::string line_after(const std::string& log, const std::string& after) {
    size_t at = log.find(after);
    if (at == std::string::npos) return "";
    size_t start = log.find('\n', at);
    if (start == std::string::npos) return "";
    start++;
    std::string line = log.substr(start, log.find('\n', start) - start);
    size_t prefix = line.find("): ");
    return prefix != std::string::npos && prefix < 20 ? line.substr(prefix + 3) : line;
}

// The threads of an archive step's line that begins with `start` (after
// the prefix) and ends "..., N thread(s) of M allowed": false when there is
// no such line.
static bool logged_threads(const std::string& log, const std::string& start, int* worked, int* allowed) {
    size_t at = log.find(" " + start);
    if (at == std::string::npos) return false;
    std::string line = log.substr(at, log.find('\n', at) - at);
    size_t tail = line.rfind(", ");
    return tail != std::string::npos && sscanf(line.c_str() + tail + 2, "%d %*s of %d allowed", worked, allowed) == 2;
}

// ---------------------------------------------------------------------------
// Input archives

// At the first start a listed archive that is not there is a job without
// its input: it used to be passed over in silence, and the job ran without
// it and ended as a success.  (On a restart its absence is expected: see
// the next case.)
TEST(RunnerArchivesInput, MissingArchiveAtTheFirstStartEndsWithOne) {
    TEST_SLOT s("in_missing");
    make_zip(s, s.path("present.zip"), {{"data.in", "payload\n"}});
    s.write("job.xml", job_with_archives({fx("count runs.txt")},
                                         {{"present.zip", "missing.zip"}, "", {}}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_TRUE(contains(r.early_stderr, " vorrin: input archive missing.zip is missing at the job's first start\n"))
        << r.describe();
    EXPECT_FALSE(s.exists("data.in")) << "an archive was unpacked before the refusal";
    EXPECT_TRUE(s.exists("present.zip"));
    EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
    EXPECT_FALSE(s.exists("vorrin_checkpoint.txt")) << "the first start counts as done";
}

TEST(RunnerArchivesInput, ArchivesAreGoneAfterTheFirstStartAndARestartUnpacksNothing) {
    TEST_SLOT s("in_restart");
    make_zip(s, s.path("in1.zip"), {{"a.dat", "one"}});
    make_zip(s, s.path("in2.zip"), {{"b.dat", "two"}});
    // The second task fails until go.txt exists: the first run ends with
    // 195 and a checkpoint of one finished task, the second one finishes.
    s.write("second.bat",
            "@echo started>> runs1.txt\r\n@if exist go.txt exit /b 0\r\n@exit /b 3\r\n");
    JOB_TASK second;
    second.application = "second.bat";
    s.write("job.xml", job_with_archives({fx("count runs0.txt"), second}, {{"in1.zip", "in2.zip"}, "", {}}));

    SIM_RESULT first = s.run({});
    ASSERT_TRUE(first.has_exit) << first.describe();
    ASSERT_EQ(first.code, 195) << first.describe();
    int done = -1;
    double cpu = 0;
    ASSERT_TRUE(read_slot_checkpoint(s, done, cpu)) << first.describe();
    ASSERT_EQ(done, 1);
    EXPECT_FALSE(s.exists("in1.zip"));
    EXPECT_FALSE(s.exists("in2.zip"));
    EXPECT_EQ(s.read("a.dat"), "one");
    EXPECT_EQ(s.read("b.dat"), "two");

    // Changed after the first start: an unpacking on the restart would
    // overwrite it.
    s.write("a.dat", "changed by the task");
    s.write("go.txt", "");
    SIM_RESULT second_run = s.run({});
    EXPECT_FINISHED(second_run);
    EXPECT_EQ(s.read("a.dat"), "changed by the task");
    EXPECT_EQ(count_lines(s.read("runs0.txt")), 1u) << "the finished task ran again";
    EXPECT_EQ(count_lines(s.read("runs1.txt")), 2u);
    EXPECT_EQ(second_run.early_stderr, "") << second_run.describe();
}

// An archive of Info-ZIP's zip holding names in Latin-1 letters, CJK and an
// emoji (their UTF-8 bytes without the flag, "made by" Unix) is unpacked
// under those names.
TEST(RunnerArchivesInput, InfoZipArchiveWithNamesInEveryLanguageIsUnpackedUnderThem) {
    std::string missing = infozip_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    TEST_SLOT s("in_names");
    std::string stage = s.dir + "\\stage";
    ASSERT_TRUE(CreateDirectoryW(wide_name(stage).c_str(), NULL));
    const std::vector<std::string> names = {"plain.txt", "données.txt", "結果.txt", "😀 smile.txt"};
    for (const std::string& n : names) write_whole_file(stage + "\\" + n, "contents of " + n);
    COMMAND_RUN z = run_linux_shell("zip -q -r ../slot/in.zip .", stage, s.dir + "\\zip.txt");
    ASSERT_TRUE(z.ended && z.code == 0) << z.error << read_whole_file(s.dir + "\\zip.txt");
    s.write("job.xml", job_with_archives({fx("count runs.txt")}, {{"in.zip"}, "", {}}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    for (const std::string& n : names) EXPECT_EQ(s.read(n), "contents of " + n) << n << "\n" << r.describe();
    EXPECT_FALSE(s.exists("in.zip"));
    EXPECT_EQ(count_lines(s.read("runs.txt")), 1u);
}

TEST(RunnerArchivesInput, SoftLinkedArchiveLosesTheLinkAndKeepsTheTarget) {
    TEST_SLOT s("in_softlink");
    std::string project = s.dir + "\\project";
    CreateDirectoryA(project.c_str(), NULL);
    make_zip(s, project + "\\input_v1.zip", {{"linked.dat", "through the link"}});
    std::string target_before = read_whole_file(project + "\\input_v1.zip");
    s.write("input.zip", "<soft_link>../project/input_v1.zip</soft_link>\n");
    s.write("job.xml", job_with_archives({fx("count runs.txt")}, {{"input.zip"}, "", {}}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    EXPECT_EQ(s.read("linked.dat"), "through the link");
    EXPECT_FALSE(s.exists("input.zip")) << "the link file is still there";
    EXPECT_EQ(read_whole_file(project + "\\input_v1.zip"), target_before) << "the link's target changed";
    // The line names the file the link led to, and is all that the runner
    // wrote before its runtime was up (and carried into stderr.txt).
    std::string line = " vorrin: unpacked input.zip (soft link to ../project/input_v1.zip): 1 member, 16 bytes, 1 "
                       "thread of " + std::to_string(cores()) + " allowed\n";
    EXPECT_EQ(count_lines(r.early_stderr), 1u) << r.describe();
    EXPECT_TRUE(contains(r.early_stderr, line)) << "no line \"" << line << "\"\n" << r.describe();
    EXPECT_EQ(occurrences(r.stderr_txt, line), 1u) << "no line \"" << line << "\"\n" << r.describe();
}

TEST(RunnerArchivesInput, DamagedArchiveEndsWithTheUnzipErrorAndStatusOne) {
    // A file that is no archive at all, and a real archive with one byte of
    // its member data flipped.
    for (int variant = 0; variant < 2; variant++) {
        SCOPED_TRACE(variant == 0 ? "not an archive" : "flipped member byte");
        TEST_SLOT s(variant == 0 ? "in_notzip" : "in_flipped");
        std::string bytes;
        if (variant == 0) {
            bytes = "this is not a zip archive, only text\n";
        } else {
            make_zip(s, s.dir + "\\good.zip", {{"member.txt", std::string(4000, 'q') + "tail"}});
            bytes = read_whole_file(s.dir + "\\good.zip");
            ASSERT_GT(bytes.size(), 60u);
            bytes[30 + strlen("member.txt") + 2] ^= 0x55;  // inside the deflated data
        }
        write_whole_file(s.path("in.zip"), bytes);
        // What the project's reader says about the same bytes.
        write_whole_file(s.dir + "\\probe.zip", bytes);
        ZIP_OPTIONS options;
        memset(&options, 0, sizeof options);
        char refusal[1024] = "";
        options.refusal = refusal;
        options.refusal_size = sizeof refusal;
        int expected = zip_extract(s.dir + "\\probe.zip", s.dir + "\\probe", options);
        ASSERT_GT(expected, 0);
        // The member's line names the archive as the runner opens it.
        std::string member_line = refusal;
        size_t probe = member_line.find(s.dir + "\\probe.zip");
        if (probe != std::string::npos) member_line.replace(probe, s.dir.size() + 10, "in.zip");
        EXPECT_EQ(variant == 0, member_line.empty()) << member_line;

        s.write("job.xml", job_with_archives({fx("count runs.txt")}, {{"in.zip"}, "", {}}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_FALSE(r.finish_called);
        // The member that failed and why (damaged data: a file that is no
        // archive has no member to name), the code's own line, then one
        // that names the archive and says in words what the code means: a
        // file that is no archive is refused when its directory is read,
        // damaged data only while unpacking, and then nothing of it stays.
        std::string code = std::to_string(expected);
        std::string first = member_line.empty() ? "" : member_line + "\n";
        EXPECT_EQ(r.early_stderr.rfind(first + "quorl_unzip() error: " + code + "\n", 0), 0u) << r.describe();
        if (!member_line.empty())
            EXPECT_EQ(member_line.rfind("member 1 of the archive in.zip, member.txt, could not be unpacked: its ", 0),
                      0u)
                << member_line;
        std::string named = std::string("vorrin: input archive in.zip ") +
                            (variant == 0 ? "refused: " : "could not be unpacked: ") + zip_result_text(expected) +
                            " (" + code + ")" + (variant == 0 ? "; nothing is unpacked" : "; nothing of it is left");
        EXPECT_EQ(line_after(r.early_stderr, "quorl_unzip() error: "), named) << r.describe();
        EXPECT_EQ(count_lines(r.early_stderr), variant == 0 ? 2u : 3u) << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, first + "quorl_unzip() error: " + code + "\n")) << r.describe();
        EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
        EXPECT_EQ(s.read("in.zip"), bytes) << "the damaged archive was not kept";
        EXPECT_FALSE(s.exists("member.txt")) << "a member that failed its check was left";
    }
}

// ---------------------------------------------------------------------------
// Archives from outside: what an input archive may not do to the slot, and
// what the runner may not do to files outside it.

static void put_le(std::string& s, unsigned long long v, int bytes) {
    for (int i = 0; i < bytes; i++) s += (char)((v >> (8 * i)) & 0xff);
}

// A stored archive made by hand, for names and layouts the project's writer
// never makes: each member's local header and data, then one central entry
// per member, then one more for each of shared_names, pointing at the
// first member's header (a hostile archive multiplies one member so).
// Every member carries the general-purpose flags (0x800: the name is UTF-8).
static std::string crafted_zip(const std::vector<std::pair<std::string, std::string>>& members,
                               const std::vector<std::string>& shared_names = {}, unsigned flags = 0) {
    std::string out, cd;
    auto central = [&cd, flags](const std::string& name, const std::string& data, size_t offset) {
        uint32_t crc = (uint32_t)crc32(0, (const Bytef*)data.data(), (uInt)data.size());
        put_le(cd, 0x02014b50, 4); put_le(cd, 20, 2); put_le(cd, 20, 2); put_le(cd, flags, 2); put_le(cd, 0, 2);
        put_le(cd, 0, 4); put_le(cd, crc, 4); put_le(cd, data.size(), 4); put_le(cd, data.size(), 4);
        put_le(cd, name.size(), 2); put_le(cd, 0, 2); put_le(cd, 0, 2); put_le(cd, 0, 2); put_le(cd, 0, 2);
        put_le(cd, 0, 4); put_le(cd, offset, 4);
        cd += name;
    };
    size_t count = 0;
    for (const auto& m : members) {
        uint32_t crc = (uint32_t)crc32(0, (const Bytef*)m.second.data(), (uInt)m.second.size());
        size_t offset = out.size();
        put_le(out, 0x04034b50, 4); put_le(out, 20, 2); put_le(out, flags, 2); put_le(out, 0, 2);
        put_le(out, 0, 4); put_le(out, crc, 4); put_le(out, m.second.size(), 4); put_le(out, m.second.size(), 4);
        put_le(out, m.first.size(), 2); put_le(out, 0, 2);
        out += m.first + m.second;
        central(m.first, m.second, offset);
        count++;
    }
    for (const std::string& name : shared_names) {
        central(name, members.at(0).second, 0);
        count++;
    }
    size_t cd_offset = out.size();
    out += cd;
    put_le(out, 0x06054b50, 4); put_le(out, 0, 4); put_le(out, count, 2); put_le(out, count, 2);
    put_le(out, cd.size(), 4); put_le(out, cd_offset, 4); put_le(out, 0, 2);
    return out;
}

// Four central entries on one member's data used to give four full files
// (each further entry costs 46 bytes of directory); the archive is refused
// as a whole before anything is written.
TEST(RunnerArchivesHostile, EntriesSharingOneMembersDataRefuseTheArchive) {
    TEST_SLOT s("hostile_overlap");
    std::string bytes = crafted_zip({{"a.dat", std::string(100000, 'z')}}, {"b.dat", "c.dat", "d.dat"});
    s.write("in.zip", bytes);
    s.write("job.xml", job_with_archives({fx("count runs.txt")}, {{"in.zip"}, "", {}}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_EQ(r.early_stderr.rfind("quorl_unzip() error: 3\n", 0), 0u) << r.describe();
    EXPECT_EQ(line_after(r.early_stderr, "quorl_unzip() error: 3"),
              std::string("vorrin: input archive in.zip refused: ") + zip_result_text(3) + " (3); nothing is unpacked")
        << r.describe();
    for (const char* f : {"a.dat", "b.dat", "c.dat", "d.dat"}) EXPECT_FALSE(s.exists(f)) << f << " was written";
    EXPECT_EQ(s.read("in.zip"), bytes) << "the refused archive was not kept";
    EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
}

// A member marked as UTF-8 whose name is not: the archive is refused before
// anything is written, and the line (before the runtime, so it reaches
// stderr.txt through the backlog) names the archive and shows the name's
// stray bytes as \xNN, never raw.
TEST(RunnerArchivesHostile, MemberNameThatIsNotItsMarkedUtf8IsNamedWithTheArchive) {
    TEST_SLOT s("hostile_not_utf8");
    s.write("in.zip", crafted_zip({{"good.txt", "good"}, {"bad\xFF\xE9.txt", "x"}}, {}, 0x800));
    s.write("job.xml", job_with_archives({fx("count runs.txt")}, {{"in.zip"}, "", {}}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    const std::string line = "member 2 of the archive in.zip, bad\\xFF\\xE9.txt, is marked as UTF-8 but its name is "
                             "not UTF-8\nquorl_unzip() error: 3\n";
    EXPECT_TRUE(contains(r.stderr_txt, line)) << r.describe();
    EXPECT_TRUE(contains(r.early_stderr, line)) << r.describe();
    EXPECT_FALSE(s.exists("good.txt")) << "a member was written";
    EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
}

// 20 MiB of zeros deflate to about 20 KiB: against a disk bound of 10 MB
// the archive is refused on what it declares, before a byte is written;
// under a bound that holds it, it is unpacked.
TEST(RunnerArchivesHostile, ArchiveDeclaringMoreThanTheDiskBoundIsRefused) {
    const std::string zeros(20u << 20, '\0');
    struct {
        const char* name;
        const char* bound;
        bool refused;
    } cases[] = {
        {"small_bound", "rsc_disk_bound=10000000", true},
        {"large_bound", "rsc_disk_bound=30000000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("hostile_ratio_") + c.name).c_str());
        make_zip(s, s.path("in.zip"), {{"zeros.dat", zeros}, {"note.txt", "small\n"}});
        ASSERT_LT(s.read("in.zip").size(), 1000000u);
        s.write("job.xml", job_with_archives({fx("count runs.txt")}, {{"in.zip"}, "", {}}));
        SIM_RESULT r = s.run({"--set", c.bound});
        ASSERT_TRUE(r.has_exit) << r.describe();
        if (c.refused) {
            EXPECT_EQ(r.code, 1) << r.describe();
            EXPECT_TRUE(contains(r.early_stderr, " vorrin: the input archives declare 20971526 bytes, more than the "
                                                 "job's disk bound (rsc_disk_bound) of 10000000 bytes; nothing is "
                                                 "unpacked\n"))
                << r.describe();
            EXPECT_FALSE(s.exists("zeros.dat"));
            EXPECT_FALSE(s.exists("note.txt"));
            EXPECT_TRUE(s.exists("in.zip"));
            EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
        } else {
            EXPECT_FINISHED(r);
            // Compared as a bool: the contents are too long to print.
            EXPECT_TRUE(s.read("zeros.dat") == zeros);
            EXPECT_FALSE(s.exists("in.zip"));
        }
    }
}

// A member that would replace a file of the slot's own refuses the archive:
// a forged init_data.xml cut the client off (standalone, no suspend or
// abort), a forged checkpoint skipped tasks.  Names are compared as the
// file system resolves them; a directory of such a name counts too, as do
// the job's archives themselves.
TEST(RunnerArchivesHostile, MemberNamingASlotFileRefusesTheArchive) {
    struct {
        const char* member;
        const char* replaced;  // as the message names it
    } cases[] = {
        {"init_data.xml", "init_data.xml"},
        {"job.xml", "job.xml"},
        {"vorrin_checkpoint.txt", "vorrin_checkpoint.txt"},
        {"initial_file_list", "initial_file_list"},
        {"stderr.txt", "stderr.txt"},
        {"quorl_finish_called", "quorl_* files"},
        {"Init_Data.XML", "init_data.xml"},
        {"./vorrin_checkpoint.txt", "vorrin_checkpoint.txt"},
        {"stderr.txt/inner.txt", "stderr.txt"},
        {"in.zip", "in.zip"},
        {"out.zip", "out.zip"},
        {"quorl_output_temp.zip", "quorl_* files"},
        {"Real_Job.xml", "job.xml"},  // job.xml's target
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        TEST_SLOT s("hostile_control");
        s.write("in.zip", crafted_zip({{"data.in", "payload\n"}, {c.member, "1 0.000000\n"}}));
        std::string job = job_with_archives({fx("count runs.txt"), fx("touch a.out")}, {{"in.zip"}, "out.zip", {"\\.out$"}});
        // The job file through a soft link to another file of the slot.
        s.write("real_job.xml", job);
        job = "<soft_link>real_job.xml</soft_link>\n";
        s.write("job.xml", job);
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_TRUE(contains(r.early_stderr, std::string(" vorrin: input archive in.zip holds ") + c.member +
                                                 ", which would replace the slot's " + c.replaced +
                                                 "; nothing is unpacked\n"))
            << r.describe();
        EXPECT_FALSE(s.exists("data.in")) << "a member was unpacked";
        EXPECT_EQ(s.read("job.xml"), job);
        EXPECT_FALSE(s.exists("vorrin_checkpoint.txt"));
        EXPECT_FALSE(s.exists("out.zip"));
        EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
        EXPECT_TRUE(contains(s.read("init_data.xml"), "<app_init_data>")) << s.read("init_data.xml");
    }
}

// The short (8.3) name that the system gives a file of this name: made in
// a scratch folder of the case (under Wine it is a hash of the long name,
// INIT~0LC.XML for init_data.xml; on Windows INIT_D~1.XML there), or of
// the file itself when it is already in the slot.  "" when there is none.
static std::string short_name_of(const TEST_SLOT& s, const std::string& name) {
    std::string path = s.path(name);
    if (GetFileAttributesW(wide_name(path).c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::string scratch = s.dir + "\\short_names";
        CreateDirectoryW(wide_name(scratch).c_str(), NULL);
        path = scratch + "\\" + name;
        write_whole_file(path, "x");
    }
    wchar_t out[MAX_PATH];
    DWORD n = GetShortPathNameW(wide_name(path).c_str(), out, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "";
    std::string full = utf8_of(out);
    std::string alias = full.substr(full.rfind('\\') + 1);
    return _stricmp(alias.c_str(), name.c_str()) == 0 ? "" : alias;
}

// A member named by the short name of one of the slot's files replaces that
// file, whatever its spelling: INIT~0LC.XML replaced init_data.xml and the
// runner ran standalone (the client's suspend and quit ignored, 0 % and 0 s
// sent), and the short name of a later archive swapped that archive after
// its check (it then replaced init_data.xml and job.xml, unchecked).  What
// a member's name opens in the slot is what counts: the archive is refused
// before anything is written, and every archive is kept as it was.
TEST(RunnerArchivesHostile, ShortNameOfASlotFileOrOfALaterArchiveRefusesTheArchive) {
    struct {
        const char* what;
        const char* aliased;   // the slot's file whose short name the member has
        const char* replaced;  // as the message names it
    } cases[] = {
        {"the client's init data", "init_data.xml", "init_data.xml"},
        {"a later input archive", "input_second.zip", "input_second.zip"},
        {"the output archive's soft link", "output_archive.zip", "output_archive.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TEST_SLOT s("hostile_short_name");
        // The later archive would put forged control files in place.
        std::string second = crafted_zip({{"init_data.xml", "<app_init_data></app_init_data>\n"},
                                          {"job.xml", "<job_desc></job_desc>\n"}});
        s.write("input_second.zip", second);
        s.write("output_archive.zip", "<soft_link>../results/out.zip</soft_link>\n");
        std::string alias = short_name_of(s, c.aliased);
        ASSERT_FALSE(alias.empty()) << "the system gives " << c.aliased << " no short name";
        std::string first = crafted_zip({{"data.in", "payload\n"}, {alias, second}});
        s.write("input_first.zip", first);
        std::string job = job_with_archives({fx("count runs.txt")},
                                            {{"input_first.zip", "input_second.zip"}, "output_archive.zip", {"x"}});
        s.write("job.xml", job);
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        std::string line = " vorrin: input archive input_first.zip holds " + alias + ", which is another name of the "
                           "slot's " + c.replaced + " (the file system opens " + c.aliased +
                           " by it) and would replace it; nothing is unpacked\n";
        EXPECT_TRUE(contains(r.early_stderr, line)) << "no [" << line << "]\n" << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, line)) << r.describe();
        EXPECT_FALSE(s.exists("data.in")) << "a member was unpacked";
        EXPECT_EQ(s.read("input_first.zip"), first);
        EXPECT_EQ(s.read("input_second.zip"), second);
        EXPECT_EQ(s.read("job.xml"), job);
        EXPECT_TRUE(contains(s.read("init_data.xml"), "<comm_obj_name>")) << s.read("init_data.xml");
        EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
    }
}

// An archive that fails leaves nothing of itself: a member with a bad CRC
// used to leave the members before it (and the folders of all of them), a
// member after a refused one its folder, and each restart then failed the
// same way in a slot that was no longer the one the job began in.  A file
// of the slot that a member replaces comes back as it was.  The line before
// "quorl_unzip() error" names the archive, the member and why.
TEST(RunnerArchivesHostile, ArchiveThatIsRefusedOrFailsLeavesNothingOfItself) {
    struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> members;
        bool spoil_last;    // the last member's data fails its CRC
        unsigned flags;     // of every member (0x800: UTF-8 names)
        int code;
        std::string line;   // the member's line
    } cases[] = {
        {"a bad CRC", {{"a/b.txt", "new b"}, {"keep.txt", "new keep"}, {"z/bad.txt", "the bad member"}}, true, 0, 2,
         "member 3 of the archive in.zip, z/bad.txt, could not be unpacked: its data fails its CRC-32 check"},
        {"a device name with a superscript digit", {{"a/b.txt", "new b"}, {"d/COM\xC2\xB9.txt", "x"}}, false, 0x800, 3,
         "member 2 of the archive in.zip, d/COM\xC2\xB9.txt, is refused: its name holds COM\xC2\xB9.txt, which Windows "
         "takes for the device COM\xC2\xB9"},
        {"LPT3 in superscript", {{"keep.txt", "new keep"}, {"LPT\xC2\xB3", "x"}}, false, 0x800, 3,
         "member 2 of the archive in.zip, LPT\xC2\xB3, is refused: its name holds LPT\xC2\xB3, which Windows takes "
         "for the device LPT\xC2\xB3"},
        {"a stream", {{"a/b.txt", "new b"}, {"keep.txt:hidden", "x"}}, false, 0, 3,
         "member 2 of the archive in.zip, keep.txt:hidden, is refused: its name holds a ':' (a stream of a file, on "
         "Windows)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TEST_SLOT s("hostile_leaves_nothing");
        s.write("keep.txt", "the slot's own");
        std::string bytes = crafted_zip(c.members, {}, c.flags);
        if (c.spoil_last) {
            size_t at = 0;
            for (size_t i = 0; i + 1 < c.members.size(); i++)
                at += 30 + c.members[i].first.size() + c.members[i].second.size();
            bytes[at + 30 + c.members.back().first.size()] ^= 0x20;
        }
        s.write("in.zip", bytes);
        s.write("job.xml", job_with_archives({fx("count runs.txt")}, {{"in.zip"}, "", {}}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        std::string logged = c.line + "\nquorl_unzip() error: " + std::to_string(c.code) + "\n";
        EXPECT_TRUE(contains(r.early_stderr, logged)) << "no [" << logged << "]\n" << r.describe();
        EXPECT_TRUE(contains(r.stderr_txt, logged)) << r.describe();
        // The slot holds what it held before, and nothing else.
        std::vector<std::string> names;
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileW(wide_name(s.slot + "\\*").c_str(), &fd);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        do {
            std::string n = utf8_of(fd.cFileName);
            if (n != "." && n != "..") names.push_back(n);
        } while (FindNextFileW(h, &fd));
        FindClose(h);
        EXPECT_EQ(sorted(names), sorted({"in.zip", "init_data.xml", "job.xml", "keep.txt", "stderr.txt"}));
        EXPECT_EQ(s.read("keep.txt"), "the slot's own");
        EXPECT_EQ(s.read("in.zip"), bytes);
        EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
    }
}

// A member that no path of the system can hold is refused before anything
// is written: 10 000 nested folders used to be made for two and a half
// minutes before the 2 000th failed at the limit, and stayed.
TEST(RunnerArchivesHostile, MemberWhosePathCannotBeWrittenIsRefusedBeforeAnything) {
    std::string deep;
    for (int i = 0; i < 150; i++) deep += "d/";
    struct {
        const char* what;
        std::string member;
        std::string why;  // after "holds MEMBER, "
    } cases[] = {
        {"150 nested folders", deep + "f.txt", "whose folder in the slot would have a path of "},
        {"a name of 300 characters", std::string(300, 'n') + ".txt",
         "a name in which is 304 characters long, more than the system's limit of 255 for one name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TEST_SLOT s("hostile_too_long");
        s.write("in.zip", crafted_zip({{"early.txt", "early"}, {c.member, "x"}}));
        s.write("job.xml", job_with_archives({fx("count runs.txt")}, {{"in.zip"}, "", {}}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        std::string line = " vorrin: input archive in.zip holds " + c.member + ", " + c.why;
        EXPECT_TRUE(contains(r.early_stderr, line)) << "no [" << line << "]\n" << r.describe();
        EXPECT_TRUE(contains(r.early_stderr, "; nothing is unpacked\n")) << r.describe();
        EXPECT_FALSE(s.exists("early.txt"));
        EXPECT_FALSE(s.exists("d")) << "a folder was made";
        EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
    }
    // The folder's limit in figures: the slot's path, then "d\" per level.
    TEST_SLOT s("hostile_too_long_figures");
    s.write("in.zip", crafted_zip({{deep + "f.txt", "x"}}));
    s.write("job.xml", job_with_archives({fx("count runs.txt")}, {{"in.zip"}, "", {}}));
    SIM_RESULT r = s.run({});
    size_t at = r.early_stderr.find("whose folder in the slot would have a path of ");
    ASSERT_NE(at, std::string::npos) << r.describe();
    unsigned length = 0, levels = 0, limit = 0;
    EXPECT_EQ(3, sscanf(r.early_stderr.c_str() + at,
                        "whose folder in the slot would have a path of %u characters (%u names deep), more than the "
                        "system's limit of %u",
                        &length, &levels, &limit))
        << r.early_stderr.substr(at);
    EXPECT_EQ(limit, 247u);
    EXPECT_GT(length, 247u);
    EXPECT_LE(length, 247u + 2);
    EXPECT_EQ(length, (unsigned)(s.slot.size() + 2 * levels));
}

// An archive named outside the slot (an input shared by several jobs) is
// unpacked at the first start and left where it is; it used to be deleted,
// and the next job ran without its input.  A restart unpacks nothing again.
TEST(RunnerArchivesHostile, ArchiveOutsideTheSlotIsUnpackedOnceAndNeverDeleted) {
    TEST_SLOT s("hostile_outside");
    std::string shared = s.dir + "\\shared";
    CreateDirectoryA(shared.c_str(), NULL);
    make_zip(s, shared + "\\common_input.zip", {{"common.dat", "shared input\n"}});
    std::string before = read_whole_file(shared + "\\common_input.zip");
    s.write("second.bat", "@echo started>> runs1.txt\r\n@if exist go.txt exit /b 0\r\n@exit /b 3\r\n");
    s.write("job.xml", job_with_archives({fx("count runs0.txt"), app("second.bat")},
                                         {{"../shared/common_input.zip"}, "", {}}));
    SIM_RESULT first = s.run({});
    ASSERT_TRUE(first.has_exit) << first.describe();
    ASSERT_EQ(first.code, 195) << first.describe();
    EXPECT_EQ(s.read("common.dat"), "shared input\n");
    EXPECT_EQ(read_whole_file(shared + "\\common_input.zip"), before) << "the shared archive was deleted or changed";

    s.write("common.dat", "changed by the task");
    s.write("go.txt", "");
    SIM_RESULT again = s.run({});
    EXPECT_FINISHED(again);
    EXPECT_EQ(s.read("common.dat"), "changed by the task") << "unpacked again on the restart";
    EXPECT_EQ(read_whole_file(shared + "\\common_input.zip"), before);
}

// A progress file named outside the slot is not deleted at the task's
// start (it may be somebody else's); one in the slot is.
TEST(RunnerArchivesHostile, FractionFileOutsideTheSlotIsNotDeleted) {
    TEST_SLOT s("hostile_fraction");
    write_whole_file(s.dir + "\\elsewhere.txt", "0.5\n");
    s.write("progress.txt", "0.9\n");
    JOB_TASK outside = fx("count runs0.txt");
    outside.extra = "    <fraction_done_filename>../elsewhere.txt</fraction_done_filename>\n";
    JOB_TASK inside = fx("count runs1.txt");
    inside.extra = "    <fraction_done_filename>progress.txt</fraction_done_filename>\n";
    s.write("job.xml", job_xml({outside, inside}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    EXPECT_EQ(read_whole_file(s.dir + "\\elsewhere.txt"), "0.5\n") << "a file outside the slot was deleted";
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: fraction_done_filename ../elsewhere.txt is outside the slot: not "
                                       "deleted\n"))
        << r.describe();
    EXPECT_FALSE(s.exists("progress.txt")) << "the stale progress file in the slot stayed";
}

// An empty checkpoint at the first start used to read as a restart: no
// file list was taken, and the input was packed as if the job had made it.
TEST(RunnerArchivesHostile, DamagedCheckpointAtTheFirstStartStillKeepsInputsOutOfTheArchive) {
    TEST_SLOT s("hostile_checkpoint");
    s.write("in.dat", "input\n");
    s.write("vorrin_checkpoint.txt", "");
    s.write("job.xml", job_with_archives({fx("touch out.dat")}, {{}, "out.zip", {"\\.dat$"}}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    EXPECT_TRUE(contains(r.early_stderr, " vorrin: vorrin_checkpoint.txt is damaged (empty)")) << r.describe();
    EXPECT_EQ(central_directory(s.path("out.zip")), std::vector<std::string>{"out.dat"});
    EXPECT_TRUE(has(initial_list(s), "in.dat"));
}

// ---------------------------------------------------------------------------
// Output archive

TEST(RunnerArchivesOutput, PatternsPackProducedFilesButNotEarlierOnes) {
    TEST_SLOT s("out_patterns");
    s.write("b.out", "there before\n");
    JOB_TASK t = fx_out("out produced-a touch result.txt touch other.txt touch c.outx", "a.out");
    s.write("job.xml", job_with_archives({t}, {{}, "out.zip", {"\\.out$", "^result"}}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    EXPECT_EQ(sorted(central_directory(s.path("out.zip"))),
              (std::vector<std::string>{"a.out", "result.txt"}));
    FILE_SET files = extracted(s, s.path("out.zip"));
    EXPECT_EQ(files, (FILE_SET{{"a.out", "produced-a\r\n"}, {"result.txt", ""}}));
    EXPECT_FALSE(s.exists("quorl_output_temp.zip"));
    // The packed files stay where they are.
    EXPECT_TRUE(s.exists("a.out"));
    EXPECT_TRUE(s.exists("result.txt"));
}

// A task's output named temp.zip is an output like any other: the runner
// packed into a file of that name, deleted the task's, and the run ended
// with 0.  Its own archive in the making is quorl_output_temp.zip now, of
// the runtime's family, which no task output has; and an input archive may
// hold a temp.zip of its own.
TEST(RunnerArchivesOutput, TaskOutputNamedTempZipIsPackedAndKept) {
    TEST_SLOT s("out_temp_zip");
    s.write("job.xml", job_with_archives({fx("out made-by-the-task touch a.out", -1)},
                                         {{}, "out.zip", {"^temp\\.zip$", "\\.out$"}}));
    // The task writes temp.zip itself (its standard output).
    std::string job = s.read("job.xml");
    job.insert(job.find("  </task>"), "    <stdout_filename>temp.zip</stdout_filename>\n");
    s.write("job.xml", job);
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    EXPECT_EQ(sorted(central_directory(s.path("out.zip"))), sorted({"a.out", "temp.zip"}));
    EXPECT_TRUE(contains(s.read("temp.zip"), "made-by-the-task")) << "the task's output was deleted or changed";
    EXPECT_EQ(extracted(s, s.path("out.zip"))["temp.zip"], s.read("temp.zip"));
    EXPECT_FALSE(s.exists("quorl_output_temp.zip"));

    TEST_SLOT in("in_temp_zip");
    in.write("in.zip", crafted_zip({{"temp.zip", "an input of that name"}}));
    in.write("job.xml", job_with_archives({fx("count runs.txt")}, {{"in.zip"}, "out.zip", {"^runs"}}));
    SIM_RESULT unpacked = in.run({});
    EXPECT_FINISHED(unpacked);
    EXPECT_EQ(in.read("temp.zip"), "an input of that name");
    EXPECT_EQ(central_directory(in.path("out.zip")), std::vector<std::string>{"runs.txt"});
}

TEST(RunnerArchivesOutput, FileMatchingTwoPatternsIsPackedOnce) {
    TEST_SLOT s("out_twice");
    s.write("job.xml", job_with_archives({fx("touch result.out touch x.out")},
                                         {{}, "out.zip", {"\\.out$", "^result", "out"}}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    EXPECT_EQ(sorted(central_directory(s.path("out.zip"))),
              (std::vector<std::string>{"result.out", "x.out"}));
}

TEST(RunnerArchivesOutput, EmptyPatternPacksEverythingNew) {
    TEST_SLOT s("out_empty");
    s.write("old.txt", "there before\n");
    s.write("job.xml", job_with_archives({fx("touch new1.dat touch new2.txt")},
                                         {{}, "out.zip", {""}}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    std::vector<std::string> members = central_directory(s.path("out.zip"));
    // Everything that was not there at the first start: the task's files,
    // the runner's own list, and what the runtime made after the list was
    // written (stderr.txt, and the slot lock, empty and held while packing).
    EXPECT_EQ(sorted(members), (std::vector<std::string>{"initial_file_list", "new1.dat", "new2.txt",
                                                         "quorl_lockfile", "stderr.txt"}));
    for (const std::string& before : initial_list(s)) {
        EXPECT_FALSE(has(members, before)) << before << " was there at the first start";
    }
    EXPECT_TRUE(has(initial_list(s), "old.txt"));
}

TEST(RunnerArchivesOutput, RestartAfterTheArchiveWasMadePacksNothing) {
    TEST_SLOT s("out_restart");
    s.write("job.xml", job_with_archives({fx("touch a.out")}, {{}, "out.zip", {"\\.out$"}}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    std::string archive = s.read("out.zip");
    ASSERT_FALSE(archive.empty()) << r.describe();
    // A file that would be selected now, and a runner started once more.
    s.write("late.out", "after the archive\n");
    SIM_RESULT again = s.run({});
    EXPECT_FINISHED(again);
    // A second packing would have taken late.out in.
    EXPECT_EQ(s.read("out.zip"), archive) << "the archive was made again";
    EXPECT_FALSE(s.exists("quorl_output_temp.zip"));
}

TEST(RunnerArchivesOutput, ArchiveThatCannotBeMovedIntoPlaceEndsWithOne) {
    // The archive is named in a folder that does not exist: packing works,
    // the move of the runner's temporary archive to that name fails, and so
    // does the run, after
    // every task had finished.
    TEST_SLOT s("out_rename");
    s.write("job.xml", job_with_archives({fx("touch a.out count runs.txt")}, {{}, "no_such_dir/out.zip", {"\\.out$"}}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_TRUE(contains(r.stderr_txt, "\nfailed to rename quorl_output_temp.zip: 3\n")) << r.describe();
    EXPECT_EQ(count_lines(s.read("runs.txt")), 1u);
    EXPECT_TRUE(r.nothing_left()) << r.stray;
}

// A task writes names in Latin-1 letters, CJK and an emoji: every one is
// packed under its name (UTF-8, flagged), and Info-ZIP's unzip lists them
// as they were written.
TEST(RunnerArchivesOutput, NamesInEveryLanguageArePackedAndInfoZipListsThem) {
    std::string missing = infozip_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    TEST_SLOT s("out_names");
    const std::vector<std::string> names = {"plain.out", "résumé.out", "結果.out", "😀.out"};
    std::string actions;
    for (const std::string& n : names) actions += "touch " + n + " ";
    s.write("job.xml", UTF8_DECLARATION + job_with_archives({fx(actions)}, {{}, "out.zip", {"\\.out$"}}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    EXPECT_EQ(sorted(central_directory(s.path("out.zip"))), sorted(names)) << r.describe();
    std::string list_file = s.dir + "\\unzip_l.txt";
    COMMAND_RUN u = run_linux_shell("unzip -l out.zip", s.slot, list_file);
    std::string list = read_whole_file(list_file);
    ASSERT_TRUE(u.ended && u.code == 0) << u.error << list;
    for (const std::string& n : names) EXPECT_TRUE(contains(list, "   " + n + "\n")) << n << " in\n" << list;
}

// No file to pack fails the run after "quorl_zip() failed: 12", and the
// next line says which archive, what its patterns were offered (the names
// new since the first start: the task's, the runtime's stderr.txt and lock,
// the runner's file list) and how many matched: a match that is only a
// directory packs nothing either.
TEST(RunnerArchivesOutput, NothingToPackEndsWithZipFailed12AndSaysWhatThePatternsWereOffered) {
    struct {
        const char* name;
        const char* script;  // the task, a batch file
        const char* why;
    } cases[] = {
        {"no_match", "@echo run>> runs.txt\r\n",
         "none of the 4 new files since the job's first start matches a filename pattern"},
        {"only_a_directory", "@mkdir result_dir\r\n",
         "of the 4 new files since the job's first start, 1 matches a filename pattern, but none is a file that can "
         "be packed (directories are not)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("out_nothing_") + c.name).c_str());
        s.write("task.bat", c.script);
        s.write("job.xml", job_with_archives({app("task.bat")}, {{}, "out.zip", {"\\.out$", "^result"}}));
        SIM_RESULT r = s.run({});
        ASSERT_TRUE(r.has_exit) << r.describe();
        EXPECT_EQ(r.code, 1) << r.describe();
        EXPECT_FALSE(r.finish_called);
        EXPECT_TRUE(r.nothing_left()) << r.stray;
        // Packing happens with the runtime up: its standard error is stderr.txt.
        EXPECT_TRUE(contains(r.stderr_txt, "\nquorl_zip() failed: 12\n")) << r.describe();
        EXPECT_EQ(line_after(r.stderr_txt, "quorl_zip() failed: 12"),
                  std::string("vorrin: output archive out.zip not packed: ") + c.why +
                      "; filename patterns: \"\\.out$\", \"^result\"")
            << r.describe();
        EXPECT_FALSE(contains(r.stderr_txt, " vorrin: packed ")) << r.describe();
        EXPECT_FALSE(s.exists("out.zip"));
        EXPECT_FALSE(s.exists("quorl_output_temp.zip"));
    }
}

// Patterns take whole characters of the names the task made: a set of
// letters beyond ASCII, a closure after one, '.' on an emoji or a CJK
// letter, a range by code point and its complement.  Matched byte by byte,
// only 2 of these 8 outputs were packed and the job still ended with 0.
// (Windows names ignore case: Ä.txt and ä.txt would be one file.)
TEST(RunnerArchivesOutput, PatternsSelectNamesBeyondAsciiByCharacter) {
    TEST_SLOT s("out_by_character");
    const std::vector<std::string> selected = {"Ä.txt", "é.out", "ééé.out", "😀.emo",
                                               "結.emo", "ü.emo", "ñü_x.dat", "ÿ_Ā.dat"};
    const std::vector<std::string> passed_over = {"A.txt", "Ää.txt", "e.out", "éa.out",
                                                  "😀😀.emo", "ab.emo", "ñ_é.dat", "Ā_x.dat"};
    std::string actions;
    for (const std::string& n : selected) actions += "touch " + n + " ";
    for (const std::string& n : passed_over) actions += "touch " + n + " ";
    s.write("job.xml", UTF8_DECLARATION + job_with_archives({fx(actions)},
                                                            {{}, "out.zip",
                                                             {"^[Ää]\\.txt$", "^é+\\.out$", "^.\\.emo$",
                                                              "^[à-ÿ]+_[^à-ÿ]\\.dat$"}}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    EXPECT_EQ(sorted(central_directory(s.path("out.zip"))), sorted(selected)) << r.describe();
    for (const std::string& n : passed_over) EXPECT_TRUE(s.exists(n)) << n << " was not made";
}

// A job file that declares UTF-8 and holds its pattern in ISO-8859-1: the
// pattern would select nothing, so the job is refused before any task, with
// the place of the bytes in stderr.txt, and no pattern is compiled from
// them.
TEST(RunnerArchivesOutput, PatternThatIsNotItsDeclaredUtf8RefusesTheJobBeforeAnyTask) {
    TEST_SLOT s("out_not_utf8");
    s.write("job.xml", UTF8_DECLARATION + job_with_archives({fx("count runs.txt touch résumé.out")},
                                                            {{}, "out.zip", {"^r\xe9sum\xe9\\.out$"}}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, -112) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_TRUE(contains(r.stderr_txt, ": job.xml:9:17: text that is not UTF-8, as the file declares\n"))
        << r.describe();
    EXPECT_FALSE(contains(r.stderr_txt, "REGEXP ERROR")) << r.describe();
    EXPECT_FALSE(s.exists("runs.txt")) << r.describe();
    EXPECT_FALSE(s.exists("out.zip"));
}

TEST(RunnerArchivesOutput, NameThatAPatternCannotBeSearchedOnFailsThePackingUnlessAnotherPatternTakesIt) {
    // A closure over 40 nested groups nests the matcher 81 levels deeper per
    // character: on a name of 65 characters the search is given up at the
    // depth limit.  The name used to be left out of the archive in silence.
    const std::string deep = std::string(40, '(') + "." + std::string(40, ')') + "*x";
    const std::string name = std::string(60, 'a') + "x.dat";
    for (int variant = 0; variant < 2; variant++) {
        SCOPED_TRACE(variant == 0 ? "no other pattern takes the name" : "\\.dat$ takes the name");
        TEST_SLOT s(variant == 0 ? "out_limit" : "out_limit_taken");
        // Tried in file order: the deep pattern gives up first, then the
        // other one answers.
        std::vector<std::string> patterns = {deep, variant == 0 ? "\\.out$" : "\\.dat$"};
        s.write("job.xml", job_with_archives({fx("touch a.out touch " + name + " count runs.txt")},
                                             {{}, "out.zip", patterns}));
        SIM_RESULT r = s.run({});
        EXPECT_TRUE(contains(r.stderr_txt, "REGEXP ERROR: search nested too deeply\n")) << r.describe();
        EXPECT_EQ(count_lines(s.read("runs.txt")), 1u);
        if (variant == 0) {
            ASSERT_TRUE(r.has_exit) << r.describe();
            EXPECT_EQ(r.code, 1) << r.describe();
            EXPECT_FALSE(r.finish_called);
            EXPECT_TRUE(r.nothing_left()) << r.stray;
            EXPECT_TRUE(contains(r.stderr_txt, "\nre_exec_w() failed: -9 on " + name + " with pattern " + deep +
                                                   "; outputs not packed\n"))
                << r.describe();
            EXPECT_FALSE(s.exists("out.zip"));
            EXPECT_FALSE(s.exists("quorl_output_temp.zip"));
        } else {
            EXPECT_FINISHED(r);
            EXPECT_FALSE(contains(r.stderr_txt, "re_exec_w() failed")) << r.describe();
            // The deep pattern takes the .txt files, short enough to search.
            EXPECT_EQ(sorted(central_directory(s.path("out.zip"))),
                      (std::vector<std::string>{name, "runs.txt", "stderr.txt"}));
        }
    }
}

// The slot's output archive is a soft-link file naming the real archive
// elsewhere, as a client may lay it out: the archive is packed at the
// link's target (it used to count as packed already, and the job ended 0
// with its outputs nowhere), and a restart finds it there and packs nothing.
TEST(RunnerArchivesOutput, SoftLinkedArchiveIsPackedAtItsTarget) {
    TEST_SLOT s("out_softlink");
    std::string project = s.dir + "\\project";
    CreateDirectoryA(project.c_str(), NULL);
    std::string link = "<soft_link>../project/out_v1.zip</soft_link>\n";
    s.write("out.zip", link);
    s.write("job.xml", job_with_archives({fx("touch a.out")}, {{}, "out.zip", {"\\.out$"}}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    EXPECT_EQ(s.read("out.zip"), link) << "the link file was replaced";
    EXPECT_FALSE(s.exists("quorl_output_temp.zip"));
    std::string target = project + "\\out_v1.zip";
    EXPECT_EQ(central_directory(target), std::vector<std::string>{"a.out"}) << r.describe();
    std::string archive = read_whole_file(target);

    s.write("late.out", "after the archive\n");
    SIM_RESULT again = s.run({});
    EXPECT_FINISHED(again);
    EXPECT_EQ(read_whole_file(target), archive) << "the archive was made again";
    EXPECT_EQ(s.read("out.zip"), link);
}

// A link whose path runs past the 511 characters of its first line cannot
// be followed: the job is refused before any task runs, rather than run to
// its end and then fail to pack (or replace the link file with the archive).
TEST(RunnerArchivesOutput, SoftLinkThatCannotBeFollowedIsRefusedBeforeAnyTask) {
    TEST_SLOT s("out_longlink");
    std::string link = "<soft_link>../" + std::string(600, 'p') + "/out.zip</soft_link>\n";
    s.write("out.zip", link);
    s.write("job.xml", job_with_archives({fx("touch a.out count runs.txt")}, {{}, "out.zip", {"\\.out$"}}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_TRUE(contains(r.stderr_txt, " vorrin: output archive out.zip is a soft link that cannot be followed: its "
                                       "first line ends before the end of its path (at most 511 characters are "
                                       "read)\n"))
        << r.describe();
    EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
    EXPECT_EQ(s.read("out.zip"), link);
}

// ---------------------------------------------------------------------------
// The initial file list

TEST(RunnerArchivesInitialList, TempFileThatCannotBeCreatedStopsTheRunner) {
    TEST_SLOT s("list_blocked");
    ASSERT_TRUE(CreateDirectoryA(s.path("initial_file_list_temp").c_str(), NULL));
    s.write("job.xml", job_with_archives({fx("count runs.txt")}, {{}, "out.zip", {"\\.out$"}}));
    SIM_RESULT r = s.run({});
    ASSERT_TRUE(r.has_exit) << r.describe();
    EXPECT_EQ(r.code, 1) << r.describe();
    EXPECT_FALSE(r.finish_called);
    EXPECT_EQ(r.early_stderr, "can't create initial_file_list_temp\n") << r.describe();
    EXPECT_FALSE(s.exists("initial_file_list"));
    EXPECT_FALSE(s.exists("runs.txt")) << "a task ran";
    // No checkpoint without a list: a restart must record the list again
    // rather than take every file of the slot for an output.
    EXPECT_FALSE(s.exists("vorrin_checkpoint.txt"));

    // The restart is the job's real first start: b.out, there before it,
    // is not an output; a.out, made by the task, is.
    ASSERT_TRUE(RemoveDirectoryA(s.path("initial_file_list_temp").c_str()));
    s.write("b.out", "there before the job really started");
    s.write("job.xml", job_with_archives({fx("touch a.out")}, {{}, "out.zip", {"\\.out$"}}));
    SIM_RESULT again = s.run({});
    EXPECT_FINISHED(again);
    EXPECT_EQ(central_directory(s.path("out.zip")), std::vector<std::string>{"a.out"});
}

TEST(RunnerArchivesInitialList, FirstStartWritesTheCheckpointAndListsTheUnpackedInputs) {
    TEST_SLOT s("list_first");
    make_zip(s, s.path("in.zip"), {{"x.dat", "x"}, {"y.dat", "y"}});
    s.write("before.txt", "");
    // The task sees the checkpoint file as the first start left it.
    s.write("look.bat", "@copy /b vorrin_checkpoint.txt seen_checkpoint.txt > nul\r\n");
    JOB_TASK look;
    look.application = "look.bat";
    s.write("job.xml", job_with_archives({look, fx("touch a.out")}, {{"in.zip"}, "out.zip", {"\\.out$"}}));
    SIM_RESULT r = s.run({});
    EXPECT_FINISHED(r);
    EXPECT_EQ(s.read("seen_checkpoint.txt"), "0 0.000000\r\n");
    std::vector<std::string> list = initial_list(s);
    // The unpacked members and the checkpoint file are in the list; the
    // archive (deleted), the runtime's files (not yet there) and the list
    // itself are not.
    EXPECT_EQ(sorted(list), (std::vector<std::string>{"before.txt", "init_data.xml", "job.xml",
                                                      "look.bat", "vorrin_checkpoint.txt", "x.dat",
                                                      "y.dat"}));
    EXPECT_EQ(sorted(central_directory(s.path("out.zip"))), (std::vector<std::string>{"a.out"}));
}

// ---------------------------------------------------------------------------
// What the archive steps say in stderr.txt

// One line per archive step with what it did.  The unpacking's line comes
// before the runtime is up and reaches stderr.txt all the same, ahead of
// "vorrin: starting"; a directory is a member, and its one file is
// extracted by one thread.  The packing's 29 bytes are one chunk: one
// thread worked, however many were allowed (the old line said "packing
// with 15 threads" for as much).
TEST(RunnerArchivesLog, UnpackingAndPackingEachLogWhatTheyDid) {
    TEST_SLOT s("log_lines");
    s.write("in.zip", crafted_zip({{"sub/", ""}, {"sub/data.in", "twelve bytes"}}));
    JOB_TASK t = fx_out("out twenty-nine-bytes-with-crlf", "result.out");  // and the line's end
    s.write("job.xml", job_with_archives({t}, {{"in.zip"}, "out.zip", {"\\.out$"}}));
    SIM_RESULT r = s.run({}, {"--nthreads", "3"});
    EXPECT_FINISHED(r);
    ASSERT_EQ(s.read("result.out").size(), 29u);
    std::string allowed = std::to_string(std::min(3, cores()));
    std::string unpacked = " vorrin: unpacked in.zip: 2 members, 12 bytes, 1 thread of " + allowed + " allowed\n";
    std::string packed = " vorrin: packed out.zip: 1 member, 29 bytes into an archive of " +
                         std::to_string(s.read("out.zip").size()) + " bytes, 1 thread of " + allowed + " allowed\n";
    EXPECT_EQ(occurrences(r.stderr_txt, unpacked), 1u) << "no line \"" << unpacked << "\"\n" << r.describe();
    EXPECT_EQ(occurrences(r.stderr_txt, packed), 1u) << "no line \"" << packed << "\"\n" << r.describe();
    EXPECT_LT(r.stderr_txt.find(unpacked), r.stderr_txt.find(" vorrin: starting\n")) << r.describe();
    EXPECT_GT(r.stderr_txt.find(packed), r.stderr_txt.find(" vorrin: task 1 of 1 ")) << r.describe();
    EXPECT_EQ(extracted(s, s.path("out.zip")), (FILE_SET{{"result.out", "twenty-nine-bytes-with-crlf\r\n"}}));
    EXPECT_EQ(s.read("sub\\data.in"), "twelve bytes");
}

// ---------------------------------------------------------------------------
// Threads of packing and unpacking

// Text that deflate shrinks to about a quarter at its usual pace: a block
// of 64 KiB (more than deflate's window) of numbered lines, repeated.
static std::string slow_text(size_t n) {
    std::string block;
    unsigned x = 12345;
    while (block.size() < 65536) {
        x = x * 1103515245u + 12345u;
        block += "step " + std::to_string(x >> 8) + " residual 0." + std::to_string((x >> 4) % 99991) + "\n";
    }
    block.resize(65536);
    std::string s;
    s.reserve(n + block.size());
    while (s.size() < n) s += block;
    s.resize(n);
    return s;
}


// The packing line names the threads allowed: --nthreads, else the init
// data's ncpus, else the cores.  An empty file has no chunk to compress, so
// no thread worked, whatever was allowed.
TEST(RunnerArchivesThreads, PackingLogsTheThreadsAllowedByNthreadsElseTheInitDataElseTheCores) {
    struct {
        const char* name;
        std::vector<std::string> vorrin_args;
        std::vector<std::string> sim_args;
        int want;
    } cases[] = {
        {"given", {"--nthreads", "2"}, {"--set", "ncpus=3"}, std::min(2, cores())},
        {"initdata", {}, {"--set", "ncpus=3"}, std::min(3, cores())},
        {"fraction", {}, {"--set", "ncpus=1.5"}, 1},
        {"cores", {}, {}, cores()},
        {"capped", {"--nthreads", "1000"}, {}, cores()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("threads_log_") + c.name).c_str());
        s.write("job.xml", job_with_archives({fx("touch a.out")}, {{}, "out.zip", {"\\.out$"}}));
        SIM_RESULT r = s.run(c.sim_args, c.vorrin_args);
        EXPECT_FINISHED(r);
        std::string line = " vorrin: packed out.zip: 1 member, 0 bytes into an archive of " +
                           std::to_string(s.read("out.zip").size()) + " bytes, 0 threads of " + std::to_string(c.want) +
                           " allowed\n";
        EXPECT_EQ(occurrences(r.stderr_txt, line), 1u) << "no line \"" << line << "\"\n" << r.describe();
        EXPECT_EQ(central_directory(s.path("out.zip")), std::vector<std::string>{"a.out"});
    }
}

// The threads of process pid at THREAD_PRIORITY_IDLE and at any priority
// but idle and normal.  Wine records a thread's priority where another
// process can read it back (its system process list shows 0 instead).
struct PRIORITIES {
    int idle = 0;
    int normal = 0;
    int other = 0;
};
static PRIORITIES thread_priorities(DWORD pid) {
    PRIORITIES p;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return p;
    THREADENTRY32 te;
    te.dwSize = sizeof te;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID != pid) continue;
        HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, te.th32ThreadID);
        if (!h) continue;  // ended in between
        int prio = GetThreadPriority(h);
        CloseHandle(h);
        if (prio == THREAD_PRIORITY_IDLE) p.idle++;
        else if (prio == THREAD_PRIORITY_NORMAL) p.normal++;
        else if (prio != THREAD_PRIORITY_ERROR_RETURN) p.other++;
    }
    CloseHandle(snap);
    return p;
}

// vorrin's threads watched from outside for the whole run: while it unpacks
// (before the runtime has made stderr.txt) and while it packs
// (quorl_output_temp.zip is there), exactly the allowed number of threads run at idle priority, and
// every other thread keeps normal priority.
TEST(RunnerArchivesThreads, WorkersRunAtIdlePriorityAsManyAsTheJobWasGiven) {
    int want_initdata = std::min(3, cores());
    struct {
        const char* name;
        std::vector<std::string> vorrin_args;
        std::vector<std::string> sim_args;
        int want;
    } cases[] = {
        {"given", {"--nthreads", "2"}, {"--set", "ncpus=3"}, std::min(2, cores())},
        {"initdata", {}, {"--set", "ncpus=3"}, want_initdata},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TEST_SLOT s((std::string("threads_prio_") + c.name).c_str());
        // Input: more members than threads, each many chunks long, and
        // small ones, whose files take Wine a while to make; output: one
        // file of many chunks, copied in by the task.
        FILE_SET inputs;
        for (int i = 0; i < 8; i++) inputs["in" + std::to_string(i) + ".dat"] = slow_text((12u << 20) + i);
        for (int i = 0; i < 300; i++) inputs["small" + std::to_string(i) + ".dat"] = slow_text(4000 + i);
        make_zip(s, s.path("in.zip"), inputs);
        // Large enough that packing outlasts several samples with libdeflate
        // (32 MiB was packed between two samples on an idle machine).
        write_whole_file(s.dir + "\\big.txt", slow_text(128u << 20));
        s.write("copy.bat", "@copy /b ..\\big.txt big.out > nul\r\n");
        s.write("job.xml", job_with_archives({app("copy.bat")}, {{"in.zip"}, "out.zip", {"\\.out$"}}));

        HANDLE sim = s.start(c.sim_args, c.vorrin_args);
        ASSERT_NE(sim, nullptr);
        DWORD pid = 0;
        for (int i = 0; i < 60000 && pid == 0; i++) {
            for (const std::string& line : split_lines(s.events_so_far()))
                if (json_string(line, "event") == "start") pid = (DWORD)json_number(line, "pid", 0);
            if (pid == 0 && WaitForSingleObject(sim, 1) != WAIT_TIMEOUT) break;
        }
        int unpack_samples = 0, pack_samples = 0, unpack_max = 0, pack_max = 0, other = 0, no_normal = 0;
        while (pid != 0 && WaitForSingleObject(sim, 0) == WAIT_TIMEOUT) {
            bool unpacking = !s.exists("stderr.txt");
            PRIORITIES p = thread_priorities(pid);
            // Packing is judged after the sample: the temporary archive may
            // have been renamed meanwhile, and a sample of the end must not
            // count.
            bool packing = s.exists("quorl_output_temp.zip");
            if (p.idle + p.normal + p.other == 0) continue;  // vorrin not yet, or no longer, there
            if (unpacking) {
                unpack_samples++;
                unpack_max = std::max(unpack_max, p.idle);
            } else if (packing) {
                pack_samples++;
                pack_max = std::max(pack_max, p.idle);
            }
            other += p.other;
            if (p.normal == 0) no_normal++;
        }
        SIM_RESULT r = s.wait(sim);
        EXPECT_FINISHED(r);
        ASSERT_NE(pid, 0u) << "no start event\n" << r.describe();
        EXPECT_GT(unpack_samples, 0) << "unpacking was never seen";
        EXPECT_GT(pack_samples, 0) << "packing was never seen";
        EXPECT_EQ(unpack_max, c.want) << "threads at idle priority while unpacking (" << unpack_samples << " samples)";
        EXPECT_EQ(pack_max, c.want) << "threads at idle priority while packing (" << pack_samples << " samples)";
        EXPECT_EQ(other, 0) << "threads at neither idle nor normal priority";
        EXPECT_EQ(no_normal, 0) << "samples without a thread of normal priority (the main thread)";
        // Many chunks and files: the log names more than one thread that
        // worked (as many as ran, never more than were allowed).
        uint64_t in_bytes = 0;
        for (const auto& f : inputs) in_bytes += f.second.size();
        int worked = 0, allowed = 0;
        std::string unpacked = "vorrin: unpacked in.zip: 308 members, " + std::to_string(in_bytes) + " bytes, ";
        ASSERT_TRUE(logged_threads(r.stderr_txt, unpacked, &worked, &allowed)) << "no line " << unpacked << "\n"
                                                                                << r.describe();
        EXPECT_EQ(allowed, c.want);
        EXPECT_GE(worked, std::min(2, c.want)) << "unpacking";
        EXPECT_LE(worked, c.want) << "unpacking";
        std::string packed = "vorrin: packed out.zip: 1 member, " + std::to_string(128u << 20) + " bytes into an archive of " +
                             std::to_string(s.read("out.zip").size()) + " bytes, ";
        ASSERT_TRUE(logged_threads(r.stderr_txt, packed, &worked, &allowed)) << "no line " << packed << "\n"
                                                                              << r.describe();
        EXPECT_EQ(allowed, c.want);
        EXPECT_GE(worked, std::min(2, c.want)) << "packing";
        EXPECT_LE(worked, c.want) << "packing";
        // Compared as a bool: the contents are too long to print.
        EXPECT_TRUE(extracted(s, s.path("out.zip")) == (FILE_SET{{"big.out", read_whole_file(s.dir + "\\big.txt")}}));
    }
}
