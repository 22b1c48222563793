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

// Everything init_data.xml states about the work unit, project, user, host
// and the client's settings.  Copied by value, except project_preferences,
// which the record owns (use quorl_get_init_data to copy it).
struct APP_INIT_DATA {
    int major_version;                // major_version
    int minor_version;                // minor_version
    int release;                      // release
    int app_version;                  // app_version
    char app_name[256];               // app_name
    char symstore[256];               // symstore
    char acct_mgr_url[256];           // acct_mgr_url
    // project_preferences, raw lines with their tags; malloc'ed and owned,
    // or null.
    char* project_preferences = nullptr;
    int userid;                       // userid
    int teamid;                       // teamid
    int hostid;                       // hostid
    char user_name[256];              // user_name (entity-decoded twice)
    char team_name[256];              // team_name (entity-decoded twice)
    char project_dir[256];            // project_dir
    char quorl_dir[256];              // quorl_dir
    char wu_name[256];                // wu_name
    char result_name[256];            // result_name
    char authenticator[256];          // authenticator (secret: never written out)
    int slot;                         // slot
    int client_pid;                   // client_pid, for the client-alive check
    double user_total_credit;         // user_total_credit
    double user_expavg_credit;        // user_expavg_credit
    double host_total_credit;         // host_total_credit
    double host_expavg_credit;        // host_expavg_credit
    double resource_share_fraction;   // resource_share_fraction
    HOST_INFO host_info;              // host_info
    PROXY_INFO proxy_info;            // proxy_info
    GLOBAL_PREFS global_preferences;  // global_preferences
    double starting_elapsed_time;     // starting_elapsed_time
    bool using_sandbox;               // using_sandbox
    double rsc_fpops_est;             // rsc_fpops_est
    double rsc_fpops_bound;           // rsc_fpops_bound
    double rsc_memory_bound;          // rsc_memory_bound
    double rsc_disk_bound;            // rsc_disk_bound
    double computation_deadline;      // computation_deadline
    double fraction_done_start;       // fraction_done_start (reader default 0)
    double fraction_done_end;         // fraction_done_end (reader default 1.0)
    char gpu_type[64];                // gpu_type
    int gpu_device_num;               // gpu_device_num, -1 when cleared
    int gpu_opencl_dev_index;         // gpu_opencl_dev_index, -1 when cleared
    double gpu_usage;                 // gpu_usage
    double ncpus;                     // ncpus
    bool vbox_window;                 // vbox_window
    double checkpoint_period;         // checkpoint_period, seconds
    char comm_obj_name[256];          // comm_obj_name: shared-memory base name
    double wu_cpu_time;               // wu_cpu_time: CPU seconds of earlier runs
};

// Sets every field to its default and clears the nested records.  Sets
// project_preferences to null WITHOUT freeing it: free_init_data first when
// the record may hold one.
void clear_init_data(APP_INIT_DATA& aid);

// Frees project_preferences and sets it to null; nothing else changes.
void free_init_data(APP_INIT_DATA& aid);

// Reads an init_data document from f (open for reading, text mode; not
// closed).  Frees and clears the record first, with fraction_done_end 1.0.
// Returns 0; -112 for a missing start or end tag, an unterminated
// project_preferences or malformed global preferences; -101 when memory for
// project_preferences runs out.  Messages go to standard error.  After a
// failure the record holds what was read before it.
int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// The runtime's process-wide record, filled once by read_slot_init_data at
// start-up and only read afterwards.
APP_INIT_DATA& slot_init_data();

// Fills slot_init_data() from init_data.xml in the current directory.
// Returns 0; -108 when the file is missing or cannot be opened (checkpoint_period
// then stays 300); or the reader's error.  Each failure writes one
// "... running in standalone mode" line to standard error.
int read_slot_init_data();

// Copies the runtime's record into out, with its own duplicate of
// project_preferences (or null).  out's previous project_preferences is not
// freed: pass a cleared record or free it first.  Returns 0, or -101 when
// the duplicate cannot be allocated (out then holds null there).
int quorl_get_init_data(APP_INIT_DATA& out);

// Maps a logical file name to its physical path through a soft-link file (a
// first line "<soft_link>path</soft_link>").  A name that is no soft link, an
// ordinary file or a missing file resolves to itself.  The array form never
// writes more than len bytes (always terminated when len > 0).  Returns 0, or
// -116 when logical is null.
int resolve_logical_name(const char* logical, char* out, size_t len);
int resolve_logical_name(const char* logical, std::string& out);
