#!/usr/bin/env python3
"""scripts/ansi_calls.py on this repository, and on copies of the product's
folders with one call planted in each: the repository passes; every planted
ANSI call, bare macro name, ANSI record, code-page conversion, narrow C
runtime call and allowed name in a file it is not allowed in fails the
check with its file and line; what is no call (a comment, a text, a member
function) and what only the native tree builds pass; an allowed call that
is gone fails as a list that is no longer true.

Usage: ansi_calls_test.py SOURCE_DIR WORK_DIR
Exit status 0 when every check passed; each failure is named.
"""
import os
import shutil
import subprocess
import sys

import script_checks
from script_checks import check, failures

PRODUCT_FOLDERS = ("archive", "diagnostics", "records", "runner", "runtime", "support", "tools")

# (name, file, text appended to it, what the PROBLEM line says, or None for a pass)
PLANTED = [
    ("ansi_form", "support/files_win.cpp", 'void planted() { DeleteFileA("x"); }',
     "DeleteFileA is the ANSI form"),
    ("ansi_form_spaced", "archive/zip_write.cpp", "void planted() { RegOpenKeyExA (0, 0, 0, 0, 0); }",
     "RegOpenKeyExA is the ANSI form"),
    ("bare_macro", "runner/task_win.cpp", 'void planted() { CreateFile(L"x", 0, 0, 0, 0, 0, 0); }',
     "CreateFile is the ANSI form CreateFileA in this build"),
    ("ansi_record", "tools/slotsim/run_win.cpp", "static WIN32_FIND_DATAA planted;",
     "WIN32_FIND_DATAA is an ANSI record"),
    ("toolhelp_record", "support/processes_win.cpp", "static PROCESSENTRY32 planted;",
     "PROCESSENTRY32 is an ANSI record"),
    ("code_page", "diagnostics/diagnostics_win.cpp", "static int planted = CP_OEMCP;",
     "CP_OEMCP converts through the system's code page"),
    ("allowed_elsewhere", "support/files_win.cpp", "static int planted = CP_ACP;",
     "CP_ACP converts through the system's code page"),
    ("crt_path", "records/init_data.cpp", 'static void* planted() { return fopen("x", "r"); }',
     "fopen takes its text in the ANSI code page"),
    ("crt_environment", "runtime/startup_win.cpp", 'static const char* planted() { return getenv("X"); }',
     "getenv takes its text in the ANSI code page"),
    ("ziptool", "tools/ziptool/main.cpp", 'static int planted() { return system("dir"); }',
     "system takes its text in the ANSI code page"),
    ("comment_and_text", "support/files_win.cpp",
     'static const char* planted = "DeleteFileA(x) CP_ACP"; // CreateFileA(x) fopen(x)\n/* GetCommandLineA() */',
     None),
    ("member_call", "support/files_win.cpp", "struct P { int remove(int); }; static int planted(P& p) "
     "{ return p.remove(1) + std::remove(0); }", None),
    ("debug_output", "diagnostics/message_monitor_win.cpp", 'static void planted() { OutputDebugStringA("x"); }',
     "OutputDebugStringA is the ANSI form"),
    ("native_only", "support/files_posix.cpp", 'static void* planted() { return fopen("x", "r"); }', None),
    # GetProcAddress has only the one form, and its names are ASCII.
    ("only_form", "support/processes_win.cpp",
     'static void* planted() { return (void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtClose"); }', None),
    ("wide_forms", "support/files_win.cpp",
     "static void planted() { WIN32_FIND_DATAW d; STARTUPINFOW s; FindFirstFileW(L'x' ? L\"*\" : 0, &d); }", None),
]


def run_check(root):
    r = subprocess.run([sys.executable, os.path.join(SCRIPT_ROOT, "scripts", "ansi_calls.py"), "--root", root],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    return r.returncode, r.stdout


def fresh_copy(source, target):
    if os.path.exists(target):
        shutil.rmtree(target)
    for folder in PRODUCT_FOLDERS:
        shutil.copytree(os.path.join(source, folder), os.path.join(target, folder))


def main(argv):
    global SCRIPT_ROOT
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    SCRIPT_ROOT, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    os.makedirs(work, exist_ok=True)

    rc, out = run_check(SCRIPT_ROOT)
    check(rc == 0, "the repository fails the check (status %d):\n%s" % (rc, out))

    copy = os.path.join(work, "tree")
    fresh_copy(SCRIPT_ROOT, copy)
    for name, rel, text, expected in PLANTED:
        path = os.path.join(copy, rel)
        with open(path, encoding="utf-8") as f:
            old = f.read()
        line = old.count("\n") + (1 if old.endswith("\n") else 2)
        with open(path, "w", encoding="utf-8") as f:
            f.write(old + ("" if old.endswith("\n") else "\n") + text + "\n")
        rc, out = run_check(copy)
        with open(path, "w", encoding="utf-8") as f:
            f.write(old)  # the next case plants into the product as it is
        if expected is None:
            check(rc == 0, "%s: %s passes no more (status %d):\n%s" % (name, rel, rc, out))
            continue
        want = "PROBLEM %s:%d: %s" % (rel, line, expected)
        check(rc == 1, "%s: status %d, not 1:\n%s" % (name, rc, out))
        check(any(l.startswith(want) for l in out.splitlines()), "%s: no line %r in:\n%s" % (name, want, out))
        check(len([l for l in out.splitlines() if l.startswith("PROBLEM")]) == 1,
              "%s: more than the planted problem:\n%s" % (name, out))

    # An allowed call that is gone: the list says what is no longer so.
    path = os.path.join(copy, "runner", "task_win.cpp")
    with open(path, encoding="utf-8") as f:
        old = f.read()
    check("getenv(" in old, "runner/task_win.cpp has no getenv( to take away")
    with open(path, "w", encoding="utf-8") as f:
        f.write(old.replace("getenv(", "planted_value("))
    rc, out = run_check(copy)
    check(rc == 1 and "PROBLEM scripts/ansi_calls.py: the allowed getenv of runner/task_win.cpp is not there any "
          "more" in out, "a stale allowance passes (status %d):\n%s" % (rc, out))

    shutil.rmtree(copy, ignore_errors=True)
    if failures:
        print("ansi_calls_test: %d of %d checks failed" % (len(failures), script_checks.count))
        return 1
    print("ansi_calls_test: all %d checks passed" % script_checks.count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
