// ZIP archives (PKWARE's .ZIP format): the runner's front end quorl_zip and
// the container underneath it, which creates archives of named files under
// their bare names and extracts archives into a directory.  Names are UTF-8,
// in the archive as in the file system (support/files.h takes them so).
// Portable: standard C++, the C runtime's stdio and file calls through
// support/files.h, zlib; no Windows header.
//
// Results are 0 for success and otherwise the documented exit codes of the
// Info-ZIP zip and unzip commands for the same kind of failure, so that a
// caller that logs them can be read with those commands' manuals at hand.
// Nothing here writes any message of its own; a refused name is described
// in ZIP_OPTIONS::refusal for the caller to write.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "support/slot_files.h"

enum { UNZIP_IT = 0, ZIP_IT = 1 };

// Result codes.  Creation uses zip's numbers, extraction unzip's.
enum {
    ZIP_OK                = 0,
    ZIP_RESULT_DAMAGED    = 2,   // extraction: a member's data is damaged (CRC, size, bad deflate data, truncated); also: the archive to extract does not exist
    ZIP_RESULT_SEVERE     = 3,   // extraction: the archive's directory is inconsistent (members overlap, a local header names another file), or a member name is unsafe
    ZIP_RESULT_NO_MEMORY  = 4,   // a buffer or decompressor could not be set up
    ZIP_RESULT_NOT_ZIP    = 9,   // extraction: no end-of-directory record: not a ZIP archive (or it cannot be opened)
    ZIP_RESULT_BAD_USE    = 10,  // extraction: more than one target directory given
    ZIP_RESULT_NOTHING    = 12,  // creation: no file to add
    ZIP_RESULT_WRITE      = 14,  // creation: writing the archive failed
    ZIP_RESULT_CREATE     = 15,  // creation: the archive file cannot be created (or the old one cannot be deleted)
    ZIP_RESULT_PARAMETERS = 16,  // creation: two files with the same bare name, or a name that a ZIP entry cannot hold
    ZIP_RESULT_READ       = 18,  // creation: a listed file cannot be opened or read, or changed size while being read
    ZIP_RESULT_DISK       = 50,  // extraction: a file or directory cannot be created or written
    ZIP_RESULT_METHOD     = 81,  // extraction: an encrypted member or an unsupported compression method
    ZIP_RESULT_STOPPED    = 80,  // either way: ZIP_OPTIONS::stopped asked to stop (unzip's number for an interrupted run)
};

// Creates (op ZIP_IT) or extracts (any other op) an archive, as the runner
// does it:
//  - ZIP_IT: an existing file at `archive` is deleted first, so the archive is
//    always built anew; then every listed file is stored under its bare name
//    (zip_create below).  An empty or null list gives ZIP_RESULT_NOTHING.
//  - UNZIP_IT: a missing archive gives 2 without anything else happening;
//    otherwise the archive is extracted into the working directory, or into
//    the directory named by a one-entry list (created when missing).  A list
//    of more than one entry has no defined meaning and is refused with
//    ZIP_RESULT_BAD_USE.
// Names are passed whole (no length limit of their own).  The three-argument
// form uses one thread per core; the four-argument form takes the container's
// options (the thread count and the workers' start hook, see ZIP_OPTIONS).
// Not reentrant with respect to the same archive; calls must not overlap.
struct ZIP_OPTIONS;
int quorl_zip(int op, std::string archive, const std::vector<std::string>* names);
int quorl_zip(int op, std::string archive, const std::vector<std::string>* names,
              const ZIP_OPTIONS& options);

// What one zip_create or zip_extract did, for the caller's log.  Set to
// zeros when the call starts and filled in when it succeeds (a failed call
// leaves zeros).
struct ZIP_STATS {
    uint64_t members;        // entries of the archive: the files packed; on extraction every member, directories too
    uint64_t bytes;          // uncompressed bytes: of the files packed, or written by the extraction
    uint64_t archive_bytes;  // the archive's own size
    // Threads that did work: compressed at least one chunk, or extracted at
    // least one file.  At most the threads allowed, fewer when there was
    // less to do than threads to do it (or a worker was not scheduled before
    // the others had taken everything); 0 when there was nothing to do
    // (packing only empty files, unpacking only directories); 1 when no
    // worker could be started and the calling thread did the work.
    int threads;
};

// How the container works; zero-initialise and change what is needed.
struct ZIP_OPTIONS {
    int threads;       // worker threads; 0 or less: one per core (at most 64 either way)
    bool force_zip64;  // creation: ZIP64 records for every member and the end record, needed or not (tests)
    // Called first on every worker thread, before it touches any file; null
    // for none.  The runner lowers the workers' priority here: the container
    // itself is portable and knows no thread priorities.
    void (*worker_start)();
    // Where a name that is refused (see zip_create and zip_extract) is
    // described, as one line without its end that shows the name (bytes
    // that are no UTF-8 as \xNN), cut to refusal_size - 1 bytes; null for
    // none.  Written only by such a refusal.
    char* refusal;
    size_t refusal_size;
    // Where zip_create and zip_extract (and so quorl_zip) report what they
    // did; null for none.  zip_list leaves it alone.
    ZIP_STATS* stats;
    // creation: libdeflate's level, 1 to 12, for the benchmark's comparison
    // of levels; anything else (0) is the container's own,
    // ZIP_DEFLATE_LEVEL in archive/zip_deflate.h, which the runner uses.
    int level;
    // Asked between members (extraction: before each directory and each
    // file; creation: before each member and each 1 MiB chunk of it is
    // written), from any thread of the step; true stops the step with
    // ZIP_RESULT_STOPPED: an extraction leaves the target as it was (what it
    // wrote is taken back, as for a failure), a creation no archive.  Null for
    // none.  The runner stops here for the client's quit.
    bool (*stopped)();
};

// What a result code of quorl_zip, zip_create, zip_extract or zip_list
// means, in a few words without an end ("no file to add" for 12), for a
// caller's log line; "unknown result" for a code none of them gives.  A
// static text, never null.
const char* zip_result_text(int result);

// How many threads an archive step of a job may use: the job's CPU
// allowance, never more than the machine's cores.  nthreads is the runner's
// --nthreads (0 or less: not given, or no usable number), ncpus the init
// data's ncpus (0 or less, or not a number: not set; a fraction is rounded
// down, to at least 1, so that the job never takes more than it was given),
// cores the machine's (see zip_core_count; 0 or less counts as 1).  The first
// of the three that is set wins, capped at cores.  Always at least 1.
int zip_thread_count(int nthreads, double ncpus, int cores);

// The machine's logical processors as the C++ runtime reports them; at
// least 1.
int zip_core_count();

// Writes a new archive at `archive` (an existing file there is replaced)
// holding each file of `files` under its bare name (the part after the last
// '/' or '\\'), in list order.  Directories in the list are passed over, as
// is a listed name that is the archive itself; no file left gives
// ZIP_RESULT_NOTHING and no archive.  A name that is plain ASCII is stored as
// it is; any other is stored as UTF-8 with the UTF-8 flag (bit 11), and a
// name that is not well-formed UTF-8 refuses the archive with
// ZIP_RESULT_PARAMETERS (and options.refusal) rather than be stored as a
// guess.  "Version made by" says Windows NTFS.  Each member is deflated
// with libdeflate (at options.level, by default ZIP_DEFLATE_LEVEL, which
// makes archives no larger than zip -9's) or stored when deflate does not
// make it smaller; its time is the file's
// modification time as a DOS date and time; ZIP64 records appear when a
// size, an offset or the entry count needs them.  Data that deflate cannot
// shrink (already compressed) is recognised by a quick scan and copied
// without being deflated: a member that is all such data is stored, at
// little more than the cost of a copy, and no member that deflate would make
// smaller by 1 % or more is ever stored.  The bytes of the archive do not
// depend on the number of threads.  All compression runs on `threads`
// worker threads (options.worker_start is called on each); the calling
// thread only writes the archive, and compresses only when no worker could
// be started.  On failure no archive is left.  Memory stays bounded
// whatever the file sizes: about 4 MiB per worker thread (the chunk read,
// two result slots of a chunk each, libdeflate's compressor, the scan's
// tables) and about 4 MiB besides (the writer's buffers, two slots more).
int zip_create(const std::string& archive, const std::vector<std::string>& files,
               const ZIP_OPTIONS& options);

// One member as the central directory of an archive declares it.
struct ZIP_ENTRY {
    std::string name;  // as stored, '\\' folded to '/'; a directory's ends with '/'
    uint64_t size;     // declared uncompressed bytes (extraction never writes more)
    bool is_dir;       // a directory entry
};

// Reads and checks the directory of `archive` exactly as zip_extract does
// before it writes anything, with the same results, and on success lists
// its members in archive order.  Writes nothing; entries is cleared first
// and left empty on failure.  Lets a caller judge the names and the
// declared total size before anything is unpacked.
int zip_list(const std::string& archive, std::vector<ZIP_ENTRY>& entries, const ZIP_OPTIONS& options = ZIP_OPTIONS());

// The name rules of Windows file systems, which the container follows while
// they are on: a name component's trailing dots and blanks are dropped
// (zip_member_key: "f.txt. ." lands on "f.txt"), paths to pack compare
// without ASCII case and a drive letter makes one absolute (the archive is
// never packed into itself), and a ':' ends the folder part of a path to
// pack ("C:name" is "name").  On in the Windows build and off elsewhere
// from the start; the native tests and the fuzz targets switch them to run
// both.  Switch them only while no archive step runs.  The refusals of
// zip_name_refusal are the same either way.
void zip_set_windows_names(bool on);
bool zip_windows_names();

// The file that a member name lands on relative to the target directory,
// as the file system resolves it: '\\' read as '/', ASCII case folded, "."
// and empty components dropped ("D/./f" and "d//F" are "d/f"), and with
// the Windows name rules on trailing dots and blanks of each component
// dropped too ("f.txt. ." is "f.txt").  Two members of one key write one
// file.
std::string zip_member_key(const std::string& name);

// Why a member of this name (UTF-8, '\\' read as '/') may not be unpacked,
// in a few words without an end ("its name climbs out of the target
// directory ('..')"), or "" when it may: an empty name, a zero byte, an
// absolute name, a drive letter or any ':' (a stream on Windows), a ".."
// component, a component that Windows reads as ".." once it drops
// trailing dots and blanks ("...", ".. "), and a device name (below).  The
// same on every system: the archives are unpacked on Windows.
std::string zip_name_refusal(const std::string& name);

// A member name as a log line shows it: UTF-8, with every byte that is no
// UTF-8 and every control character (a line break above all) as \xNN, so
// that a name can break neither the log's lines nor its text.
std::string zip_shown_name(const std::string& name);

// The device that Windows takes one name component for, in upper case
// ("NUL" for "nul.txt", "COM¹" for "com¹.log"), or "": CON, PRN, AUX, NUL,
// CONIN$, CONOUT$, and COM and LPT with a digit 0 to 9 or a superscript
// ¹ ² ³, with any extension and trailing blanks before it.
std::string zip_device_name(const std::string& part);

// The start of the names under which zip_extract keeps a file that a member
// replaces until the archive has succeeded (in the target directory,
// followed by the member's number).  A caller that unpacks into a directory
// of its own files refuses members of these names.
#define ZIP_SAVED_PREFIX SLOT_RUNTIME_PREFIX "unzip_saved_"

// Extracts every member of `archive` into `dir` ("" for the working
// directory; created with its parents when missing), creating the
// directories that member names need and replacing existing files.
// Stored and deflated members, data descriptors and ZIP64 are understood;
// every member's CRC-32 and size are verified.  An archive that fails
// leaves nothing of itself: a file that a member replaces is kept aside
// (ZIP_SAVED_PREFIX) until the whole archive has succeeded, and on a
// failure every file and directory it created goes and every file kept
// aside comes back; the first member that failed (in archive order) is
// named with what was wrong in options.refusal.  Before anything is
// written the whole central directory is checked: a member whose name
// zip_name_refusal refuses refuses the archive with ZIP_RESULT_SEVERE
// (and options.refusal), as does a member
// whose local header names another file than its central entry, or whose
// data overlaps another member's header or data (several entries of one
// local header among them); an encrypted member or an unknown method
// refuses it with ZIP_RESULT_METHOD.  No member is written past its
// declared size: data that inflates to more fails it as damaged.  Names are
// read as Info-ZIP's unzip reads them (see zip_decode_name): with the UTF-8
// flag as UTF-8, else by the Info-ZIP Unicode path field when its CRC
// matches, else in code page 437 (or, from a writer that is no DOS or
// Windows one, as UTF-8 when they are); a flagged name that is not UTF-8
// refuses the archive with ZIP_RESULT_SEVERE (and options.refusal).  Nothing is ever
// written outside `dir`.  Members are written as plain files or directories
// (never as links); their times are not restored.  An archive with no
// members extracts nothing and succeeds.  The files are extracted on
// `threads` worker threads (options.worker_start is called on each; fewer
// when there are fewer files); the calling thread only waits for them, and
// extracts itself only when no worker could be started.  A deflated member
// of up to 32 MiB is inflated whole by libdeflate, within 128 MiB of
// buffers for all threads together; larger ones stream through zlib.
int zip_extract(const std::string& archive, const std::string& dir, const ZIP_OPTIONS& options);
