// The application init data that the client writes into the slot as
// init_data.xml, its reader, the runtime's process-wide copy, and the
// resolution of logical file names through soft-link files.  Portable:
// standard C++ and stdio only.
#pragma once
#include <stddef.h>
#include <stdio.h>

#include <string>

#include "records/host_info.h"
#include "records/prefs.h"

// The size of the init data's folder paths (project_dir, quorl_dir): a
// folder the system can name, MAX_PATH (260) UTF-16 units with the
// terminator, at three bytes of UTF-8 a unit at most.
enum { INIT_DATA_PATH_SIZE = 3 * 260 };

// parse_init_data_file's result for a text longer than its field holds:
// the record is not what the client wrote, and no job runs on it.
// Positive, unlike the reader's error codes.
enum { INIT_DATA_VALUE_REFUSED = 1 };

// Everything init_data.xml states about the work unit, project, user, host
// and the client's settings.  Copied by value, except project_preferences,
// which the record owns (use quorl_get_init_data to copy it).
struct APP_INIT_DATA {
    int major_version;                // client version, major part (slotsim writes 7.2.4)
    int minor_version;                // client version, minor part
    int release;                      // client version, release part
    int app_version;                  // version number of the application that runs the job
    char app_name[256];               // the project's short name for the application
    char symstore[256];               // URL of the project's symbol store, searched by the stack walker
    char acct_mgr_url[256];           // the account manager's URL; empty without one
    // project_preferences, raw lines with their tags; malloc'ed and owned,
    // or null.
    char* project_preferences = nullptr;
    int userid;                       // the volunteer's id in the project's database
    int teamid;                       // the team's id; 0 for none
    int hostid;                       // this computer's id in the project's database
    char user_name[256];              // volunteer's name (entity-decoded twice)
    char team_name[256];              // team's name (entity-decoded twice)
    char project_dir[INIT_DATA_PATH_SIZE];  // the project's folder under the client's data folder; $PROJECT_DIR
    char quorl_dir[INIT_DATA_PATH_SIZE];    // the client's data folder, which holds the projects' folders
    char wu_name[256];                // name of the work unit
    char result_name[256];            // name of this instance (result) of the work unit
    char authenticator[256];          // the volunteer's account key (secret: never written out)
    int slot;                         // number of the slot directory the job runs in
    int client_pid;                   // client's process id, for the client-alive check; 0: unknown
    double user_total_credit;         // credit the volunteer has earned in all
    double user_expavg_credit;        // the volunteer's recent average credit per day
    double host_total_credit;         // credit this computer has earned in all
    double host_expavg_credit;        // this computer's recent average credit per day
    double resource_share_fraction;   // the project's share of the computer, 0 to 1
    HOST_INFO host_info;              // the computer: processor, memory, disk, system, GPUs
    PROXY_INFO proxy_info;            // the client's proxy settings
    GLOBAL_PREFS global_preferences;  // the volunteer's computing preferences
    double starting_elapsed_time;     // wall-clock seconds the job ran in earlier runs
    bool using_sandbox;               // the client runs applications under an account of their own
    double rsc_fpops_est;             // estimated floating-point operations of the job
    double rsc_fpops_bound;           // operations after which the client aborts the job
    double rsc_memory_bound;          // memory the job may use, bytes
    double rsc_disk_bound;            // disk space the job may use, bytes
    double computation_deadline;      // when the result is due, seconds since 1970
    double fraction_done_start;       // the job's fraction done where this run's 0 lies (reader default 0)
    double fraction_done_end;         // the job's fraction done where this run's 1 lies (reader default 1.0)
    char gpu_type[64];                // vendor of the GPU the job was given ("NVIDIA", "ATI", ...); empty: none
    int gpu_device_num;               // that GPU's device number, -1 when cleared
    int gpu_opencl_dev_index;         // that GPU's OpenCL device index, -1 when cleared
    double gpu_usage;                 // share of that GPU the job uses (1: all of it)
    double ncpus;                     // CPUs the job may use (may be a fraction)
    bool vbox_window;                 // show the window of a virtual-machine job
    double checkpoint_period;         // checkpoint at most this often, seconds; 300 when standalone
    char comm_obj_name[256];          // base of the shared-memory segment's name ("shm_" + it)
    double wu_cpu_time;               // CPU seconds of earlier runs; the runtime's reports count on from it
};

// Sets every field to its default (zero, empty or false, but -1 for the
// GPU's device number and OpenCL index) and the nested records to theirs.  Sets
// project_preferences to null WITHOUT freeing it: free_init_data first when
// the record may hold one.
void clear_init_data(APP_INIT_DATA& aid);

// Frees project_preferences and sets it to null; nothing else changes.
void free_init_data(APP_INIT_DATA& aid);

// Reads an init_data document from f (open for reading in binary mode; not
// closed); its texts come out in UTF-8, read in the encoding the document
// says (see TEXT_STREAM; project_preferences is the document's raw lines in
// UTF-8).  A value whose text holds a fault (a character reference that is
// malformed or names no character, text that is not of the document's
// encoding) is not taken: the field keeps its default and the rest is read,
// with a line that names the place, the kind and the element but never the
// value.  So is a number that is no finite number (NaN, an infinity,
// "1e999"), and a wu_cpu_time below 0 or a fraction_done_start or
// fraction_done_end outside 0 to 1, which would reach the client's status
// as they are: each counts as absent, with a line.  Frees and clears the
// record first, with fraction_done_end 1.0.
// Returns 0; -112 for a missing start or end tag, an unterminated
// project_preferences or malformed global preferences; -101 when memory for
// project_preferences runs out; INIT_DATA_VALUE_REFUSED when a text (of the
// record or a nested one) is longer than its field holds, which is never
// cut: the line that names it ("init_data.xml:7:5: <project_dir> is 900
// bytes long, more than the 779 it may hold", without its end) goes to
// *refusal, or to standard error when refusal is null.  Other messages go
// to standard error.  After a failure the record holds what was read before
// it (a refused field as it was).
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid, std::string* refusal = nullptr);

// The runtime's process-wide record, filled once by read_slot_init_data at
// start-up and only read afterwards.
APP_INIT_DATA& slot_init_data();

// Fills slot_init_data() from init_data.xml in the current directory.
// Returns 0; -108 when the file is missing or cannot be opened (checkpoint_period
// then stays 300); or the reader's error.  Each failure writes one
// "... running in standalone mode" line to standard error, except
// INIT_DATA_VALUE_REFUSED, whose line says that nothing runs on it.
int read_slot_init_data();

// Copies the runtime's record into out, with its own duplicate of
// project_preferences (or null).  out's previous project_preferences is not
// freed: pass a cleared record or free it first.  Returns 0, or -101 when
// the duplicate cannot be allocated (out then holds null there).
int quorl_get_init_data(APP_INIT_DATA& out);

// Maps a logical file name to its physical path through a soft-link file (a
// first line "<soft_link>path</soft_link>", or that line after an XML
// declaration).  The file is read in the encoding it says: a byte-order
// mark (UTF-8, UTF-16), its declaration's encoding, else UTF-8 when its
// first lines are UTF-8 and the system code page when they are not.  A
// name that is no soft link, an ordinary file, a missing file or a link
// that cannot be followed (see read_soft_link) resolves to itself.  Names
// are UTF-8.  The array form never writes more than len bytes (always
// terminated when len > 0, cut at a character boundary).  Returns 0, or
// -116 when logical is null.
int resolve_logical_name(const char* logical, char* out, size_t len);
int resolve_logical_name(const char* logical, std::string& out);

// What read_soft_link found.
enum {
    SOFT_LINK_NONE = 0,      // no soft-link file: a missing or empty file, or a first line without the tag
    SOFT_LINK_FOLLOWED = 1,  // a soft-link file; target holds the path it names
    SOFT_LINK_BROKEN = 2,    // a soft-link file whose path cannot be known (see read_soft_link)
};

// Tells a soft-link file from any other file, reading its first line as
// resolve_logical_name does: SOFT_LINK_FOLLOWED with target the path it
// names (exactly what resolve_logical_name gives), or SOFT_LINK_NONE or
// SOFT_LINK_BROKEN with target logical itself; -116 when logical is null.
// A link is broken when its line has the tag but no value that ends within
// its 511 characters, when a character reference in the path is malformed
// or names no character, when the line holds text that is not of the
// file's encoding, or when the file declares an encoding that cannot be
// read: the path is never guessed, nor cut short at the fault.  With why
// given, a broken link's reason goes there, with its place for a fault of
// the text ("worker.exe:2:20: &#xD800; names no character"); empty for a
// value that does not end on its line.  A broken link is what
// resolve_logical_name silently takes for the file itself; callers that
// must not write to or through such a file refuse it.
int read_soft_link(const char* logical, std::string& target, std::string* why = nullptr);
