// Input unpacking before the first task and output packing after the last.
//
// To tell the files a job produced from those that were there before, the
// names present at the job's first start are recorded in initial_file_list;
// only names that are not in that list can be packed.
//
// Packing and unpacking use as many threads as the job was given CPUs (see
// zip_thread_count), at the lowest priority (see lower_worker_priority).
#include "runner/archives.h"

#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/zip.h"
#include "records/init_data.h"
#include "runner/checkpoint.h"
#include "runner/progress.h"
#include "runner/run.h"
#include "runner/slot.h"
#include "runner/task.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/lookalike.h"
#include "support/log.h"
#include "support/regexp.h"
#include "support/slot_files.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/utf8.h"
#include "support/winerror.h"

// Run first on every archive worker thread.  vorrin's process is of the
// normal priority class; there THREAD_PRIORITY_IDLE gives a thread the base
// priority 1, which is what a task's main thread has (idle class with
// THREAD_PRIORITY_IDLE, see task_win.cpp), below the tasks' other threads
// (4) and below everything the volunteer runs at normal priority (8).
// THREAD_PRIORITY_LOWEST would still be 6, above every idle-class thread.
// So packing and unpacking take only CPU time nothing else wants, as the
// tasks do; Windows' boost of starved threads keeps them from stalling for
// good on a machine that is busy for ever.  The calling thread (main, which
// also polls the tasks) only writes or waits and keeps normal priority, as
// do the runtime's threads.  Under Wine the priority is recorded (another
// process reads it back) but Linux schedules the threads as usual.
// A failure (the call cannot fail on the thread's own pseudo handle short of
// a broken system) would leave the worker at normal priority; a worker
// writes no log line.
static void lower_worker_priority() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_IDLE);
}

// Where the container describes a name it refuses (one line), large enough
// for the longest: a member name of 65 535 bytes, each shown as \xNN at
// worst, the archive's path, and the reason (which may show one name of
// the member's, 255 bytes at most, as \xNN at worst).
static char zip_refusal[65535 * 4 + FILE_PATH_MAX + 255 * 4 + 512];

// Options of an archive step with n threads at the lowest priority.
static ZIP_OPTIONS archive_options(int n) {
    ZIP_OPTIONS options;
    memset(&options, 0, sizeof options);
    options.threads = n;
    options.worker_start = lower_worker_priority;
    // The client's quit or abort stops an archive step between members.
    options.stopped = archive_step_stopped;
    zip_refusal[0] = 0;
    options.refusal = zip_refusal;
    options.refusal_size = sizeof zip_refusal;
    return options;
}

// The container's description of a refused name, as a line of its own
// before the step's error line; nothing when it refused none.
static void log_refusal() {
    if (zip_refusal[0]) log_printf("%s\n", zip_refusal);
}

// How the log names an archive: by its logical name, with the file that a
// soft link led to when that is another one.
static std::string archive_label(const std::string& name, const std::string& path) {
    if (path.empty() || path == name) return name;
    return name + " (soft link to " + path + ")";
}

static const char* plural(uint64_t n) { return n == 1 ? "" : "s"; }

// What the unpacking takes from the slot's init_data.xml: unpacking comes
// before the runtime starts, so run.init_data is not filled yet.  The file
// is read here with the runtime's own reader (a file of a few KiB, which
// the runtime reads again moments later; a file that does not parse counts
// as none, and the reader's messages then appear on the runner's standard
// error).
struct UNPACK_LIMITS {
    double ncpus = 0;       // the init data's ncpus; 0: not set
    double disk_bound = 0;  // the init data's rsc_disk_bound, bytes; 0: not set
};

static UNPACK_LIMITS read_unpack_limits() {
    UNPACK_LIMITS limits;
    FILE* f = quorl_open_file(INIT_DATA_FILE, "rb");  // binary, as the runtime reads it
    if (f) {
        // Far too large for the stack of a thread, like the runner's own copy.
        APP_INIT_DATA* aid = new (std::nothrow) APP_INIT_DATA();
        if (aid) {
            // A refused value counts as no file here; the runtime names it
            // when it reads the file, and runs nothing.
            std::string refusal;
            if (parse_init_data_file(f, *aid, &refusal) == 0) {
                limits.ncpus = aid->ncpus;
                limits.disk_bound = aid->rsc_disk_bound;
            }
            free_init_data(*aid);
            delete aid;
        }
        fclose(f);
    }
    return limits;
}

// The unpacking threads: --nthreads when given, else the ncpus of the init
// data, else the cores.
static int unzip_thread_count(const RUN& run, const UNPACK_LIMITS& limits) {
    int cores = zip_core_count();
    if (run.nthreads_given && run.nthreads > 0) return zip_thread_count(run.nthreads, 0, cores);
    return zip_thread_count(0, limits.ncpus, cores);
}


// The key of a file in the slot as zip_member_key would give it for a
// member that lands there; empty for a path outside the slot.
static std::string slot_key(const std::string& path) {
    if (!is_in_working_directory(path)) return std::string();
    // What the name really opens, when something is there: the job may
    // name an archive by a short name, whose key is not its file's.
    std::string full, dir;
    if (real_path(path, full) && real_path(".", dir)) {
        if (dir.empty() || dir.back() != '\\') dir += '\\';
        if (full.size() > dir.size() && _strnicmp(full.c_str(), dir.c_str(), dir.size()) == 0)
            return zip_member_key(full.substr(dir.size()));
    }
    full = full_path(path);
    dir = full_path(".");
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    // full_path gives a path back as it was when the system cannot resolve
    // it (a name that is no UTF-8, one too long): it need not begin with
    // the slot's path then, however is_in_working_directory judged it.
    if (full.size() <= dir.size() || _strnicmp(full.c_str(), dir.c_str(), dir.size()) != 0) return std::string();
    return zip_member_key(full.substr(dir.size()));
}

// The slot file that a member would replace, or null: the first component
// of its key names one of the slot's own files (slot_own_file: the
// client's, the job's, the runner's and every quorl_ name of its runtime; a
// directory of that name would break it just as well), or its whole key is
// one of the job's archives.  A forged init_data.xml would cut the client
// off (no suspend, no abort), a forged checkpoint skip tasks.
static const char* replaced_control_file(const std::string& name, const std::vector<std::string>& archive_keys,
                                         const std::vector<std::string>& archive_names) {
    std::string key = zip_member_key(name);
    std::string first = key.substr(0, key.find('/'));
    const char* own = slot_own_file(first.c_str());
    if (own) return own;
    for (size_t i = 0; i < archive_keys.size(); i++) {
        if (!archive_keys[i].empty() && key == archive_keys[i]) return archive_names[i].c_str();
    }
    return nullptr;
}

// The input archives held against change from their check to the end of
// their unpacking (see hold_file): what was checked is what is unpacked.
// An archive of the list that a member of an earlier one would replace (by
// a short name, say) cannot be written over meanwhile, and no other
// program can swap one.  Released when the unpacking step ends.
struct HELD_ARCHIVES {
    std::vector<void*> holds;
    HELD_ARCHIVES() = default;
    HELD_ARCHIVES(const HELD_ARCHIVES&) = delete;
    HELD_ARCHIVES& operator=(const HELD_ARCHIVES&) = delete;
    ~HELD_ARCHIVES() {
        for (void* h : holds) release_held_file(h);
    }
};

// Holds the archive's file and, when a soft-link file of the slot led to
// it, the link file too.  0, or 1 after a line naming the archive.
static int hold_archive(const std::string& name, const std::string& path, HELD_ARCHIVES& held) {
    std::vector<std::string> files = {path};
    if (path != name && is_in_working_directory(name)) files.push_back(name);
    for (const std::string& file : files) {
        int error = 0;
        void* h = hold_file(file.c_str(), &error);
        if (!h) {
            char prefix[LOG_PREFIX_SIZE];
            char text[512];
            log_printf("%s vorrin: input archive %s cannot be held against changes while it is checked and "
                       "unpacked: %s cannot be opened for reading alone (%s); nothing is unpacked\n",
                       log_prefix(prefix, sizeof prefix), archive_label(name, path).c_str(), file.c_str(),
                       format_windows_error((unsigned long)error, text, sizeof text));
            return 1;
        }
        held.holds.push_back(h);
    }
    return 0;
}

// The limits of a member's place in the slot, in UTF-16 units as the
// system counts them: a file's full path at most 259 (MAX_PATH without its
// terminator), a folder's at most 247 (CreateDirectory keeps room for an
// 8.3 name, MAX_PATH - 12 with the terminator), one name at most 255.
// Checked before anything is written: 10 000 nested folders used to be
// made for two and a half minutes under Wine before the 2 000th failed at
// the limit, and stayed.
enum { UNPACK_FILE_PATH_MAX = MAX_PATH - 1, UNPACK_DIR_PATH_MAX = MAX_PATH - 13, UNPACK_NAME_MAX = 255 };

// The components of a member's name as they are written ("." and empty
// ones dropped, as the extraction's directories drop them).
static std::vector<std::string> name_components(const std::string& name) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        std::string part = name.substr(i, j - i);
        if (!part.empty() && part != ".") parts.push_back(part);
        i = j + 1;
    }
    return parts;
}

// Why the member cannot be written at its place below slot_dir (the slot's
// full path, ending in '\\'), in words that follow "holds MEMBER, ", or "".
static std::string member_path_refusal(const std::string& slot_dir, const ZIP_ENTRY& e) {
    std::vector<std::string> parts = name_components(e.name);
    std::string path = slot_dir;
    char text[256];
    for (size_t i = 0; i < parts.size(); i++) {
        size_t units = utf16_length(parts[i]);
        if (units > UNPACK_NAME_MAX) {
            snprintf(text, sizeof text, "a name in which is %zu characters long, more than the system's limit of %d "
                     "for one name", units, (int)UNPACK_NAME_MAX);
            return text;
        }
        if (i > 0) path += '\\';
        path += parts[i];
        bool folder = e.is_dir || i + 1 < parts.size();
        size_t limit = folder ? UNPACK_DIR_PATH_MAX : UNPACK_FILE_PATH_MAX;
        size_t length = utf16_length(path);
        if (length > limit) {
            snprintf(text, sizeof text, "whose %s in the slot would have a path of %zu characters (%zu names deep), "
                     "more than the system's limit of %zu", folder ? "folder" : "file", length, i + 1, limit);
            return text;
        }
    }
    return "";
}

// Where the file system takes a member that lands on files of the slot
// that are there already: the member's name with the part of it that
// exists replaced by what those names really open (through a handle, so a
// short name such as INIT~0LC.XML reads init_data.xml), relative to the
// slot with '/' between names.  slot_real is the slot's own real path with
// its '\\'.  Each spelt prefix is looked up once (known).  False when an
// existing part cannot be opened to tell what it is.
static bool real_member_name(const std::string& slot_real, const ZIP_ENTRY& e,
                             std::unordered_map<std::string, std::string>& known, std::string& out) {
    std::vector<std::string> parts = name_components(e.name);
    std::string spelt, real;
    size_t resolved = 0;  // components that exist, resolved in real
    for (size_t i = 0; i < parts.size(); i++) {
        spelt += (i ? "\\" : "") + parts[i];
        auto it = known.find(spelt);
        if (it == known.end()) {
            std::string full, found;
            if (path_exists(spelt.c_str())) {
                if (!real_path(spelt, full) || full.size() <= slot_real.size() ||
                    _strnicmp(full.c_str(), slot_real.c_str(), slot_real.size()) != 0)
                    return false;
                found = full.substr(slot_real.size());
                std::replace(found.begin(), found.end(), '\\', '/');
            }
            it = known.emplace(spelt, found).first;
        }
        if (it->second.empty()) break;  // nothing below a name that is not there is there either
        real = it->second;
        resolved = i + 1;
    }
    out = real;
    for (size_t i = resolved; i < parts.size(); i++) out += (out.empty() ? "" : "/") + parts[i];
    return true;
}

int unzip_inputs(const RUN& run, bool first_start, std::vector<std::string>& unpacked) {
    unpacked.clear();
    const std::vector<std::string>& names = run.job.unzip_input.zipfilenames;
    char prefix[LOG_PREFIX_SIZE];
    // The archives' own files, links and targets alike, and the output
    // archive: a member of that name would replace an input not yet read
    // or pass for an output already packed.  (The list holds the job
    // file's target too.)
    std::vector<std::string> archive_keys, archive_names;
    std::vector<std::string> logical = names;
    if (!run.job.zip_output.zipfilename.empty()) logical.push_back(run.job.zip_output.zipfilename);
    for (const std::string& name : logical) {
        std::string target;
        read_soft_link(name.c_str(), target);
        archive_keys.push_back(slot_key(name));
        archive_names.push_back(name);
        archive_keys.push_back(slot_key(target));
        archive_names.push_back(name);
    }
    // The file that job.xml leads to, when it is a soft link to another
    // file of the slot: a member of that name would be the job of every
    // later start.
    std::string job_target;
    if (read_soft_link(JOB_FILE, job_target) == SOFT_LINK_FOLLOWED) {
        archive_keys.push_back(slot_key(job_target));
        archive_names.push_back(JOB_FILE);
    }

    // Every archive is looked at before any is unpacked: its directory, its
    // members' names and the bytes it declares, so that an archive that is
    // refused leaves the slot as it was.  Unpacking runs before the runtime,
    // with nobody to stop it; the total is what bounds it (no member is
    // written past its declared size, and members cannot share data).
    std::vector<std::string> paths;  // the files to unpack, in order
    std::vector<std::string> taken;  // their logical names
    uint64_t declared = 0;
    HELD_ARCHIVES held;
    // The slot as the members' places are measured (its full path) and as
    // the file system names what is in it (its real path).
    std::string slot_dir = full_path(".");
    if (slot_dir.empty() || slot_dir.back() != '\\') slot_dir += '\\';
    std::string slot_real;
    if (!real_path(".", slot_real)) slot_real = slot_dir;
    if (slot_real.empty() || slot_real.back() != '\\') slot_real += '\\';
    std::unordered_map<std::string, std::string> known;  // spelt prefixes of members and what they open
    for (const std::string& name : names) {
        if (refuse_broken_soft_link(name, "input archive") != 0) return 1;
        // An archive named outside the slot (a shared input of several
        // jobs) is unpacked at the first start only, and never deleted.
        bool in_slot = is_in_working_directory(name);
        if (!in_slot && !first_start) continue;
        std::string path;
        resolve_logical_name(name.c_str(), path);
        if (!path_exists(name.c_str()) || !path_exists(path.c_str())) {
            // On a restart the archives unpacked before are already gone;
            // at the first start a missing one is a job without its input.
            if (!first_start) continue;
            std::string note = lookalike_note(path_exists(name.c_str()) ? path : name, "the job");
            log_printf("%s vorrin: input archive %s is missing at the job's first start%s\n",
                       log_prefix(prefix, sizeof prefix), name.c_str(), note.c_str());
            return 1;
        }
        if (hold_archive(name, path, held) != 0) return 1;
        std::vector<ZIP_ENTRY> entries;
        int r = zip_list(path, entries, archive_options(1));
        if (r) {
            log_refusal();
            log_printf("quorl_unzip() error: %d\n", r);
            log_printf("%s vorrin: input archive %s refused: %s (%d); nothing is unpacked\n",
                       log_prefix(prefix, sizeof prefix), archive_label(name, path).c_str(), zip_result_text(r), r);
            return 1;
        }
        for (const ZIP_ENTRY& e : entries) {
            std::string shown = zip_shown_name(e.name);
            std::string too_long = member_path_refusal(slot_dir, e);
            if (!too_long.empty()) {
                log_printf("%s vorrin: input archive %s holds %s, %s; nothing is unpacked\n",
                           log_prefix(prefix, sizeof prefix), name.c_str(), shown.c_str(), too_long.c_str());
                return 1;
            }
            const char* control = replaced_control_file(e.name, archive_keys, archive_names);
            if (control) {
                log_printf("%s vorrin: input archive %s holds %s, which would replace the slot's %s%s; nothing is "
                           "unpacked\n",
                           log_prefix(prefix, sizeof prefix), name.c_str(), shown.c_str(), control,
                           strcmp(control, SLOT_RUNTIME_PREFIX) == 0 ? "* files" : "");
                return 1;
            }
            // The name as spelt is none of them; what it opens may be one
            // (a short name of init_data.xml, of a later archive).
            std::string real;
            if (!real_member_name(slot_real, e, known, real)) {
                log_printf("%s vorrin: input archive %s holds %s, which lands on a file of the slot that cannot be "
                           "opened to tell what it is; nothing is unpacked\n",
                           log_prefix(prefix, sizeof prefix), name.c_str(), shown.c_str());
                return 1;
            }
            control = replaced_control_file(real, archive_keys, archive_names);
            if (control) {
                log_printf("%s vorrin: input archive %s holds %s, which is another name of the slot's %s (the file "
                           "system opens %s by it) and would replace it; nothing is unpacked\n",
                           log_prefix(prefix, sizeof prefix), name.c_str(), shown.c_str(),
                           strcmp(control, SLOT_RUNTIME_PREFIX) == 0 ? zip_shown_name(real).c_str() : control,
                           zip_shown_name(real).c_str());
                return 1;
            }
            declared = e.size > UINT64_MAX - declared ? UINT64_MAX : declared + e.size;
        }
        paths.push_back(path);
        taken.push_back(name);
    }
    if (paths.empty()) return 0;
    UNPACK_LIMITS limits = read_unpack_limits();
    if (limits.disk_bound > 0 && (double)declared > limits.disk_bound) {
        log_printf("%s vorrin: the input archives declare %llu bytes, more than the job's disk bound "
                   "(rsc_disk_bound) of %.0f bytes; nothing is unpacked\n",
                   log_prefix(prefix, sizeof prefix), (unsigned long long)declared, limits.disk_bound);
        return 1;
    }
    int threads = unzip_thread_count(run, limits);
    for (size_t i = 0; i < paths.size(); i++) {
        ZIP_STATS stats;
        ZIP_OPTIONS options = archive_options(threads);
        options.stats = &stats;
        int r = quorl_zip(UNZIP_IT, paths[i], nullptr, options);
        std::string label = archive_label(taken[i], paths[i]);
        if (r == ZIP_RESULT_STOPPED) {
            log_printf("%s vorrin: unpacking of %s stopped between two members: the client asked to %s; what it "
                       "unpacked is taken back, and the next start unpacks the input archives again\n",
                       log_prefix(prefix, sizeof prefix), label.c_str(),
                       client_stop_request() == RUN_STOP_ABORT ? "abort" : "quit");
            return ARCHIVE_STOPPED;
        }
        if (r) {
            log_refusal();
            log_printf("quorl_unzip() error: %d\n", r);
            log_printf("%s vorrin: input archive %s could not be unpacked: %s (%d); nothing of it is left\n",
                       log_prefix(prefix, sizeof prefix), label.c_str(), zip_result_text(r), r);
            return 1;
        }
        // The threads are those that extracted a file: the container starts
        // no more than there are files, and counts what ran.
        log_printf("%s vorrin: unpacked %s: %llu member%s, %llu bytes, %d thread%s of %d allowed\n",
                   log_prefix(prefix, sizeof prefix), label.c_str(), (unsigned long long)stats.members,
                   plural(stats.members), (unsigned long long)stats.bytes, stats.threads, plural(stats.threads),
                   threads);
        if (is_in_working_directory(taken[i])) unpacked.push_back(taken[i]);
    }
    return 0;
}

void delete_unpacked_inputs(const std::vector<std::string>& unpacked) {
    for (const std::string& name : unpacked) {
        // Only the logical file goes: a soft link's target stays.
        int r = quorl_delete_file(name.c_str());
        if (r) log_printf("quorl_delete_file() error: %d\n", r);
    }
}

// Patterns and names are matched byte for byte, as the file system compares
// names: a pattern typed as "é" (U+00E9) does not take a file that a Mac or
// a Linux tool wrote as "e" and U+0301, and the two look the same in every
// listing.  When a name that no pattern took would be taken in its other
// spelling (composed or decomposed), one line says so with the code points
// where the spellings differ; the file is still not packed.
static void log_other_spelling_match(const RUN& run, const std::string& name) {
    if (is_ascii(name)) return;
    for (bool composed : {true, false}) {
        std::string other;
        if (!normalized_form(name, composed, other) || other == name) continue;
        for (size_t i = 0; i < run.job.zip_output.patterns.size(); i++) {
            if (re_exec_w(run.job.zip_output.patterns[i], other.c_str(), 0, nullptr) != 1) continue;
            std::string in_name, in_other;
            utf8_difference(name, other, in_name, in_other);
            char prefix[LOG_PREFIX_SIZE];
            log_printf("%s vorrin: %s matches no filename pattern as it is spelt (%s), but its %s form (%s) matches "
                       "\"%s\"; not packed\n",
                       log_prefix(prefix, sizeof prefix), name.c_str(), in_name.c_str(),
                       composed ? "composed" : "decomposed", in_other.c_str(),
                       run.job.zip_output.pattern_texts.size() > i ? run.job.zip_output.pattern_texts[i].c_str()
                                                                  : run.job.zip_output.patterns[i]->source);
            return;
        }
    }
}

// Adds to list the names that appeared since the first start and match a
// pattern; *offered gets how many names had appeared (every one of them was
// tried).  Returns 0, or after writing a line on it the code of a search
// that could not tell whether a name matches (a limit of the engine), unless
// another pattern took that name anyway: a name is never left out for want
// of an answer.
static int select_output_files(const RUN& run, std::vector<std::string>& list, size_t* offered) {
    *offered = 0;
    std::vector<std::string> initial;
    read_initial_file_list(initial);
    std::vector<std::string> names;
    scan_working_directory(names);
    for (const std::string& name : names) {
        // The runner's own archive in the making, left by a run stopped
        // while it packed: never an output.
        if (ascii_equal_ignoring_case(name.c_str(), OUTPUT_TEMP_ZIP)) continue;
        bool was_there = false;
        for (const std::string& i : initial) {
            if (i == name) { was_there = true; break; }
        }
        if (was_there) continue;
        (*offered)++;
        bool selected = false;
        int failed = 0;
        const REGEXP* failed_re = nullptr;
        for (REGEXP* re : run.job.zip_output.patterns) {
            MATCH_SPAN m[1];
            int r = re_exec_w(re, name.c_str(), 1, m);
            if (r == 1) {
                list.push_back(name);
                selected = true;
                break;
            }
            if (r < 0 && failed == 0) {
                failed = r;
                failed_re = re;
            }
        }
        if (!selected && failed != 0) {
            // re_exec_w has written its own REGEXP ERROR line.
            log_printf("re_exec_w() failed: %d on %s with pattern %s; outputs not packed\n", failed,
                       name.c_str(), failed_re->source);
            return failed;
        }
        if (!selected) log_other_spelling_match(run, name);
    }
    return 0;
}

// The line after "quorl_zip() failed": which archive, and why in words.
// For nothing to pack (12), what the patterns were offered: the files new
// since the first start (directories count, as the scan gives them), and
// how many matched (only directories, then).
static void log_failed_packing(const RUN& run, const std::string& label, int r, size_t offered, size_t matched) {
    char prefix[LOG_PREFIX_SIZE];
    log_prefix(prefix, sizeof prefix);
    if (r != ZIP_RESULT_NOTHING) {
        log_printf("%s vorrin: output archive %s not packed: %s (%d); %zu file%s selected\n", prefix, label.c_str(),
                   zip_result_text(r), r, matched, plural(matched));
        return;
    }
    std::string patterns;
    for (const std::string& p : run.job.zip_output.pattern_texts) {
        if (!patterns.empty()) patterns += ", ";
        patterns += "\"" + p + "\"";
    }
    if (patterns.empty()) patterns = "none";
    std::string why;
    if (offered == 0) {
        why = "no file is new since the job's first start";
    } else if (matched == 0) {
        why = offered == 1 ? "the 1 new file since the job's first start matches no filename pattern"
                           : "none of the " + std::to_string(offered) +
                                 " new files since the job's first start matches a filename pattern";
    } else {
        why = "of the " + std::to_string(offered) + " new file" + plural(offered) +
              " since the job's first start, " + std::to_string(matched) +
              (matched == 1 ? " matches" : " match") +
              " a filename pattern, but none is a file that can be packed (directories are not)";
    }
    log_printf("%s vorrin: output archive %s not packed: %s; filename patterns: %s\n", prefix, label.c_str(),
               why.c_str(), patterns.c_str());
}

int zip_outputs(const RUN& run) {
    const std::string& zipname = run.job.zip_output.zipfilename;
    if (zipname.empty()) return 0;
    // The archive's place: a soft-link file of that name (as a client may
    // lay the slot out) names it, and the link file itself is no archive.
    // An archive at that place was made by an earlier run: never pack twice.
    std::string path;
    int link = read_soft_link(zipname.c_str(), path);
    if (link == SOFT_LINK_BROKEN) {
        refuse_broken_soft_link(zipname, "output archive");
        return 1;
    }
    if (path_exists(path.c_str())) return 0;

    std::vector<std::string> files;
    size_t offered = 0;
    // An archive without a name that may have matched would pass for
    // complete: no archive at all, and the run fails.
    int r = select_output_files(run, files, &offered);
    if (r) return 1;
    int threads = zip_thread_count(run.nthreads_given ? run.nthreads : 0, run.init_data.ncpus, zip_core_count());
    char prefix[LOG_PREFIX_SIZE];
    std::string label = archive_label(zipname, path);
    ZIP_STATS stats;
    ZIP_OPTIONS options = archive_options(threads);
    options.stats = &stats;
    r = quorl_zip(ZIP_IT, OUTPUT_TEMP_ZIP, &files, options);
    // A quit while the output is packed stops it at once: the client wants
    // the processor back, and the restart, which finds every task done,
    // packs the whole archive again; a pack finished regardless could take
    // long for a large output.
    if (r == ZIP_RESULT_STOPPED) {
        RUN_STOP stop = client_stop_request();
        log_printf("%s vorrin: packing of %s stopped: the client %s; no archive is left, and the next start packs "
                   "it again\n",
                   log_prefix(prefix, sizeof prefix), label.c_str(),
                   stop == RUN_STOP_ABORT ? "asked to abort" : stop == RUN_STOP_QUIT ? "asked to quit" : "was lost");
        return ARCHIVE_STOPPED;
    }
    if (r) {
        log_refusal();
        log_printf("quorl_zip() failed: %d\n", r);
        log_failed_packing(run, label, r, offered, files.size());
        return 1;
    }
    // The threads are those that compressed a chunk: the container starts
    // no more than the files have chunks, and counts what ran.
    log_printf("%s vorrin: packed %s: %llu member%s, %llu bytes into an archive of %llu bytes, %d thread%s of %d "
               "allowed\n",
               log_prefix(prefix, sizeof prefix), label.c_str(), (unsigned long long)stats.members,
               plural(stats.members), (unsigned long long)stats.bytes, (unsigned long long)stats.archive_bytes,
               stats.threads, plural(stats.threads), threads);
    r = quorl_rename(OUTPUT_TEMP_ZIP, path.c_str());
    if (r) {
        log_printf("failed to rename %s: %d\n", OUTPUT_TEMP_ZIP, r);
        return 1;
    }
    return 0;
}
