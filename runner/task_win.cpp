// Task processes: starting a task or daemon as a child process, polling it,
// pausing it and ending it (Windows tree only).
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "records/init_data.h"
#include "runner/job.h"
#include "runner/task.h"
#include "runtime/runtime.h"
#include "support/errors.h"
#include "support/files.h"
#include "support/processes.h"
#include "support/strings.h"
#include "support/timeutil.h"
#include "support/winerror.h"

bool runner_runtime_started = false;

void runner_exit(int status) {
    if (runner_runtime_started) runtime_exit(status);
    fflush(NULL);
    exit(status);
}

void* open_redirect_file(const char* path, const char* mode) {
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof(sa);
    sa.lpSecurityDescriptor = NULL;
    sa.bInheritHandle = TRUE;
    if (!strcmp(mode, "r")) {
        return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, &sa, OPEN_EXISTING, 0, NULL);
    }
    if (!strcmp(mode, "a")) {
        HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                               OPEN_ALWAYS, 0, NULL);
        if (h != INVALID_HANDLE_VALUE) SetFilePointer(h, 0, NULL, FILE_END);
        return h;
    }
    return NULL;
}

static bool ends_with(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// cmd.exe strips the first and the last double quote of what follows "/c"
// unless the text holds exactly two quotes around an existing file name with
// no special characters.  The quoted path alone meets that rule, but a quoted
// argument after it breaks it, and then cmd.exe would cut the quote off the
// front of the path and the end of the argument ("C:\a b\run.bat" "x" turns
// into C:\a b\run.bat" "x).  One more pair of quotes around the whole command
// gives cmd.exe a pair to strip in every case; the rest reaches it unchanged.
std::string build_task_command(const std::string& path, const std::string& command_line) {
    std::string quoted = "\"" + path + "\" " + command_line;
    if (ends_with(path, ".bat") || ends_with(path, ".cmd")) {
        return "cmd.exe /c \"" + quoted + "\"";
    }
    return quoted;
}

// The standard handle of one stream for the child: the named file opened in
// mode, or with no name a duplicate of the runner's own standard error (or
// nothing for input).  The handle is the caller's to close.
static HANDLE child_stream(const std::string& logical, const char* mode, bool fallback_stderr,
                           const char* null_message) {
    HANDLE h = NULL;
    if (!logical.empty()) {
        std::string path;
        resolve_logical_name(logical.c_str(), path);
        h = (HANDLE)open_redirect_file(path.c_str(), mode);
    } else if (fallback_stderr) {
        // The handle behind the stderr stream (stderr.txt once the
        // diagnostics have redirected it), duplicated as an inheritable
        // handle so that it reaches the child whatever its own flags are.
        HANDLE own = (HANDLE)_get_osfhandle(_fileno(stderr));
        if (own != INVALID_HANDLE_VALUE && own != NULL) {
            if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &h, 0, TRUE,
                                 DUPLICATE_SAME_ACCESS)) {
                h = NULL;
            }
        }
    } else {
        return NULL;
    }
    if (h == INVALID_HANDLE_VALUE || h == NULL) {
        fprintf(stderr, "%s", null_message);
        return NULL;
    }
    return h;
}

// Refuses a launch that cannot go on: the daemons already running are ended
// and the runner exits with 1, without telling the client.
[[noreturn]] static void refuse_launch(const char* format, const char* what) {
    fprintf(stderr, format, what);
    kill_daemons();
    runner_exit(1);
}

int TASK::run(int argc, char** argv) {
    if (!fraction_done_filename.empty()) quorl_delete_file(fraction_done_filename.c_str());

    if (application.size() >= APP_NAME_MAX) {
        refuse_launch("application name too long (more than 255 characters): %s\n",
                      application.c_str());
    }

    std::string path;
    size_t macro = application.find("$PROJECT_DIR");
    if (macro != std::string::npos) {
        path = std::string(runner_init_data.project_dir) + application.substr(macro + 12);
    } else {
        resolve_logical_name(application.c_str(), path);
    }
    if (path.size() >= APP_PATH_MAX) {
        refuse_launch("application path too long (more than 1023 characters): %s\n",
                      path.c_str());
    }
    if (!path_exists(path.c_str())) refuse_launch("application %s missing\n", path.c_str());

    if (append_cmdline_args) {
        for (int i = 1; i < argc; i++) {
            command_line += " ";
            command_line += argv[i];
        }
    }

    char prefix[LOG_PREFIX_SIZE];
    fprintf(stderr, "%s vorrin: running %s (%s)\n", log_prefix(prefix, sizeof prefix), path.c_str(),
            command_line.c_str());

    for (char& c : path) {
        if (c == '/') c = '\\';
    }
    std::string command = build_task_command(path, command_line);
    std::vector<char> command_buf(command.begin(), command.end());
    command_buf.push_back('\0');

    STARTUPINFOA si;
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = child_stream(stdout_filename, "a", true,
                                 "Error: startup_info.hStdOutput is NULL\n");
    si.hStdInput = child_stream(stdin_filename, "r", false,
                                "Error: startup_info.hStdInput is NULL\n");
    si.hStdError = child_stream(stderr_filename, "a", true,
                                "Error: startup_info.hStdError is NULL\n");

    std::vector<char> env_block;
    if (!setenv.empty()) {
        for (const std::string& entry : setenv) {
            env_block.insert(env_block.end(), entry.begin(), entry.end());
            env_block.push_back('\0');
        }
        env_block.push_back('\0');
    }

    PROCESS_INFORMATION pi;
    BOOL ok = FALSE;
    DWORD error = 0;
    // ERROR_INTERNAL_ERROR (1359) is a passing failure of the system (seen
    // under Wine when many processes start at once); a failed start ends the
    // whole job, so that one code is worth a few more tries.  Every other
    // failure (no such file, not an executable, bad directory) is final.
    for (int attempt = 0; attempt < 5; attempt++) {
        memset(&pi, 0, sizeof(pi));
        start_time = dtime();
        ok = CreateProcessA(NULL, command_buf.data(), NULL, NULL, TRUE,
                            CREATE_NO_WINDOW | IDLE_PRIORITY_CLASS,
                            env_block.empty() ? NULL : env_block.data(),
                            exec_dir.empty() ? NULL : exec_dir.c_str(), &si, &pi);
        error = ok ? 0 : GetLastError();
        if (ok || error != ERROR_INTERNAL_ERROR) break;
        Sleep(200);
    }

    // The child holds its own copies now; keeping the runner's would leave
    // every redirection file open for the rest of the job and hand them on
    // to every later child.
    if (si.hStdOutput) CloseHandle(si.hStdOutput);
    if (si.hStdInput) CloseHandle(si.hStdInput);
    if (si.hStdError) CloseHandle(si.hStdError);

    if (!ok) {
        char text[1024];
        fprintf(stderr, "can't run app: %s\n", format_windows_error(error, text, sizeof text));
        fprintf(stderr, "Error: command is '%s'\n", command.c_str());
        fprintf(stderr, "Error: exec_dir is '%s'\n", exec_dir.c_str());
        return ERR_EXEC_FAILED;
    }
    process_handle = pi.hProcess;
    pid = pi.dwProcessId;
    thread_handle = pi.hThread;
    SetThreadPriority(pi.hThread, THREAD_PRIORITY_IDLE);
    suspended = false;
    elapsed_time = 0;
    return 0;
}

// A task that is over needs its handles no more (kill and cpu_time work by
// process id); closing them keeps a long job from holding one process object
// and one thread object per finished task.
static void release_task_handles(TASK& task) {
    if (task.process_handle) CloseHandle((HANDLE)task.process_handle);
    if (task.thread_handle) CloseHandle((HANDLE)task.thread_handle);
    task.process_handle = nullptr;
    task.thread_handle = nullptr;
}

static double filetime_value(const FILETIME& ft) {
    ULARGE_INTEGER u;
    u.LowPart = ft.dwLowDateTime;
    u.HighPart = ft.dwHighDateTime;
    return (double)u.QuadPart;
}

// The process tree is sampled only every tenth pass, and a process that has
// exited is no longer in the system's process list, so a task that ends
// between two samples would lose the CPU time it used since the last one (a
// task shorter than ten seconds all of it).  Its own process object still
// holds the total, which is taken when it is larger than the last sample.
// Under Wine, GetProcessTimes of another process returns the caller's own
// times; those are told apart by a creation time older than the task and an
// exit time of 0 (the caller is still running), and then only the samples
// count.
static void take_final_cpu_time(TASK& task) {
    FILETIME created, exited, kernel, user;
    HANDLE h = (HANDLE)task.process_handle;
    if (h && GetProcessTimes(h, &created, &exited, &kernel, &user)) {
        double created_at = filetime_value(created) * 1e-7 - 11644473600.0;
        if (filetime_value(exited) > 0 && created_at >= task.start_time - 1.0) {
            double own = (filetime_value(kernel) + filetime_value(user)) * 1e-7;
            if (own > task.current_cpu_time) task.current_cpu_time = own;
        }
    }
    task.final_cpu_time = task.current_cpu_time;
}

bool TASK::poll(int& status) {
    if (time_limit != 0 && elapsed_time > time_limit) {
        char prefix[LOG_PREFIX_SIZE];
        fprintf(stderr, "%s task %s reached time limit %.0f\n", log_prefix(prefix, sizeof prefix),
                application.c_str(), time_limit);
        kill();
        // Termination completes asynchronously; the process's times are final
        // once its object is signalled.
        if (process_handle) WaitForSingleObject((HANDLE)process_handle, 1000);
        take_final_cpu_time(*this);
        status = 0;
        release_task_handles(*this);
        return true;
    }
    // Only a signalled process object has ended, and then its exit code is
    // final (a process may end with 259, STILL_ACTIVE, itself).  The state
    // is asked first: a task that ended between a code of STILL_ACTIVE and
    // the look at its state would count as one that exited with 259.
    if (WaitForSingleObject((HANDLE)process_handle, 0) != WAIT_OBJECT_0) return false;
    DWORD code = 0;
    if (!GetExitCodeProcess((HANDLE)process_handle, &code)) return false;
    status = (int)code;
    take_final_cpu_time(*this);
    release_task_handles(*this);
    return true;
}

void TASK::kill() {
    terminate_descendants();
}

void TASK::suspend() {
    if (multi_process) {
        suspend_descendants(false);
    } else {
        suspend_process(pid, false);
    }
    suspended = true;
}

void TASK::resume() {
    if (multi_process) {
        suspend_descendants(true);
    } else {
        suspend_process(pid, true);
    }
    suspended = false;
}

double TASK::cpu_time() {
    double x = tree_cpu_seconds(pid);
    if (x > current_cpu_time) current_cpu_time = x;
    return current_cpu_time;
}

// Daemons are ended through the process handles kept from their start, not
// by reopening their ids: a daemon that TASK::kill already ended may have
// handed its id on to an unrelated process, while the handle still names the
// daemon's own process object.  The handle is closed once used so that a
// second call does nothing.
void kill_daemons() {
    for (TASK& daemon : job_desc.daemons) {
        if (daemon.pid == 0 || daemon.process_handle == nullptr) continue;
        TerminateProcess((HANDLE)daemon.process_handle, 0);
        CloseHandle((HANDLE)daemon.process_handle);
        daemon.process_handle = nullptr;
    }
}
