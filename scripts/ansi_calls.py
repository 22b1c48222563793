#!/usr/bin/env python3
"""The check that the product calls the system with UTF-16 text only.

Inside vorrin every text is UTF-8, and the Win32 calls that take or hand
out a name, a path, a command line, an environment or a window's text are
the wide (...W) ones, with support/utf8_win.h's conversions at the call.
The ANSI forms go through the system's code page (1252 under Wine, 932 on
a Japanese Windows), where a name outside it cannot even be spelt: a slot
named 結果 reads "??" there.

This script reads every C and C++ source of the product's folders (not
tests/, fuzz/ or bench/), with comments and string literals left out, and
reports:
- a call of the ANSI form of such a function (CreateFileA, RegOpenKeyExA,
  GetModuleHandleA, ...), and the bare name (CreateFile, ...), which is the
  ANSI form in a build without UNICODE, as this one is;
- an ANSI record of those calls (STARTUPINFOA, WIN32_FIND_DATAA, the bare
  PROCESSENTRY32, ...);
- a conversion through the ANSI or OEM code page (CP_ACP, CP_OEMCP, ...);
- a C runtime call that takes a path, a command or the environment in the
  ANSI code page (fopen, _stat, getenv, system, ...), outside the files that
  only the native tree builds (name_posix.cpp).
ALLOWED below lists what stays, with the reason; an entry that no longer
matches anything is reported too, so that the list stays true.

    scripts/ansi_calls.py              check this repository; exit 1 on a problem
    scripts/ansi_calls.py --root DIR   check the tree at DIR instead
"""
import os
import re
import sys

PRODUCT_FOLDERS = ("archive", "diagnostics", "records", "runner", "runtime", "support", "tools")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")

# Win32 functions with an ANSI and a wide form that take or return text:
# files and paths, processes and their environment, modules, named kernel
# objects, the registry, windows, the console and system texts.
WIN32_TEXT_FUNCTIONS = """
    CopyFile CopyFileEx CreateDirectory CreateDirectoryEx CreateFile CreateHardLink CreateSymbolicLink
    DefineDosDevice DeleteFile FindFirstChangeNotification FindFirstFile FindFirstFileEx FindNextFile
    GetBinaryType GetCompressedFileSize GetCurrentDirectory GetDiskFreeSpace GetDiskFreeSpaceEx
    GetDllDirectory GetDriveType GetFileAttributes GetFileAttributesEx GetFinalPathNameByHandle
    GetFullPathName GetLogicalDriveStrings GetLongPathName GetShortPathName GetSystemDirectory
    GetSystemWindowsDirectory GetTempFileName GetTempPath GetVolumeInformation GetWindowsDirectory
    MoveFile MoveFileEx MoveFileWithProgress QueryDosDevice RemoveDirectory ReplaceFile SearchPath
    SetCurrentDirectory SetDllDirectory SetFileAttributes
    CreateProcess CreateProcessAsUser ExpandEnvironmentStrings FreeEnvironmentStrings GetCommandLine
    GetEnvironmentStrings GetEnvironmentVariable GetStartupInfo QueryFullProcessImageName
    SetEnvironmentVariable ShellExecute ShellExecuteEx
    GetModuleBaseName GetModuleFileName GetModuleFileNameEx GetModuleHandle GetModuleHandleEx
    GetMappedFileName GetProcessImageFileName LoadLibrary LoadLibraryEx
    CreateEvent CreateEventEx CreateFileMapping CreateJobObject CreateMailslot CreateMutex CreateMutexEx
    CreateNamedPipe CreateSemaphore CreateSemaphoreEx CreateWaitableTimer CreateWaitableTimerEx
    CallNamedPipe OpenEvent OpenFileMapping OpenJobObject OpenMutex OpenSemaphore OpenWaitableTimer
    WaitNamedPipe
    RegConnectRegistry RegCreateKey RegCreateKeyEx RegDeleteKey RegDeleteKeyEx RegDeleteTree
    RegDeleteValue RegEnumKey RegEnumKeyEx RegEnumValue RegGetValue RegLoadKey RegOpenKey RegOpenKeyEx
    RegQueryInfoKey RegQueryValue RegQueryValueEx RegSaveKey RegSetValue RegSetValueEx
    CreateWindowEx DefWindowProc FindWindow FindWindowEx GetClassName GetWindowText
    GetWindowTextLength MessageBox PostMessage RegisterClass RegisterClassEx RegisterWindowMessage
    SendMessage SetWindowText
    GetConsoleTitle PeekConsoleInput ReadConsole ReadConsoleInput SetConsoleTitle WriteConsole
    WriteConsoleOutput
    CreateActCtx FormatMessage GetComputerName GetComputerNameEx GetFileVersionInfo
    GetFileVersionInfoSize GetUserName GetVersionEx LookupAccountName LookupAccountSid
    OutputDebugString VerQueryValue
""".split()

# The ANSI records of those calls; the bare names are the ANSI ones too
# (tlhelp32's records have no A at all).
ANSI_RECORDS = """
    STARTUPINFOA STARTUPINFOEXA WIN32_FIND_DATAA OSVERSIONINFOA OSVERSIONINFOEXA WNDCLASSA WNDCLASSEXA
    STARTUPINFO STARTUPINFOEX WIN32_FIND_DATA OSVERSIONINFO OSVERSIONINFOEX
    PROCESSENTRY32 MODULEENTRY32 Process32First Process32Next Module32First Module32Next
""".split()

ANSI_CODE_PAGES = ["CP_ACP", "CP_OEMCP", "CP_THREAD_ACP", "CP_MACCP"]

# The C runtime's narrow calls that take a path, a command or the
# environment: msvcrt reads their text in the ANSI code page.
CRT_NARROW_CALLS = """
    fopen fopen_s freopen _fsopen _open _sopen _sopen_s _creat _access _chmod _stat _stat64 _stati64
    stat access remove rename unlink _unlink mkdir _mkdir rmdir _rmdir chdir _chdir getcwd _getcwd
    _getdcwd _fullpath _findfirst _findfirst64 _findnext _findnext64 tmpnam _tempnam _mktemp
    getenv _putenv putenv system _popen _spawnl _spawnv _spawnlp _spawnvp _spawnle _spawnve
    _execl _execv _execlp _execvp _execle _execve
""".split()

# What stays, with the reason: (file, name, reason).  The name may occur
# in that file only.
ALLOWED = [
    ("support/utf8_win.cpp", "CP_ACP",
     "system_text_to_utf8 turns text that arrives in the ANSI code page (debug output, a job file that "
     "declares no encoding) into UTF-8; reading that code page is its purpose"),
    ("diagnostics/stack_walker_win.cpp", "CP_ACP",
     "acp_to_utf8: dbghelp's and symsrv's narrow callbacks hand their messages over in the ANSI code "
     "page, and the report wants them in UTF-8"),
    ("runner/task_win.cpp", "getenv",
     "VORRIN_NO_JOB_OBJECTS is a switch (\"1\"); its digits read alike in every code page"),
    ("runner/task_debug_win.cpp", "getenv",
     "VORRIN_NO_DEBUGGER is a switch (\"1\"); its digits read alike in every code page"),
    ("diagnostics/crash_watchdog_win.cpp", "getenv",
     "the crash-report deadline is a number of seconds; its digits read alike in every code page"),
]

def is_digit_separator(text, i):
    """Whether the quote at text[i] is inside a number (1'000, 0xFF'FF)."""
    j = i
    while j > 0 and (text[j - 1].isalnum() or text[j - 1] in "_'"):
        j -= 1
    return text[j:i][:1].isdigit() and i + 1 < len(text) and text[i + 1].isalnum()


# A comment, or a string or character literal up to its closing quote (or
# the line's end, for one that has none).
LITERAL_OR_COMMENT = re.compile(r"//[^\n]*|/\*.*?(?:\*/|\Z)|\"(?:\\.|[^\"\\\n])*\"?|'(?:\\.|[^'\\\n])*'?", re.S)
NOT_NEWLINE = re.compile(r"[^\n]")


def strip_comments_and_strings(text):
    """text with comments, string and character literals blanked; line ends kept."""
    out = []
    pos = 0
    while True:
        m = LITERAL_OR_COMMENT.search(text, pos)
        if not m:
            out.append(text[pos:])
            return "".join(out)
        if m.group(0)[0] == "'" and is_digit_separator(text, m.start()):
            out.append(text[pos:m.start() + 1])
            pos = m.start() + 1
            continue
        out.append(text[pos:m.start()])
        out.append(NOT_NEWLINE.sub(" ", m.group(0)))
        pos = m.end()


# Words after which a name followed by "(" is still a call, not a declaration.
CALL_KEYWORDS = {"return", "else", "do", "case", "throw", "co_return", "co_await", "co_yield", "sizeof"}


def is_declaration(code, start):
    """Whether the name at code[start] follows a type, as in "int remove(int);"."""
    m = re.search(r"([A-Za-z_]\w*|[*&>])\s+$", code[max(0, start - 80):start])
    if not m:
        return False
    return m.group(1) not in CALL_KEYWORDS


def word_alternatives(words):
    return "|".join(sorted((re.escape(w) for w in words), key=len, reverse=True))


NOT_MEMBER = r"(?<![\w.>:])"  # not a member (x.f, p->f) or a qualified name (ns::f)
ANSI_FORM = re.compile(r"\b(%s)A\s*\(" % word_alternatives(WIN32_TEXT_FUNCTIONS))
BARE_FORM = re.compile(NOT_MEMBER + r"(%s)\s*\(" % word_alternatives(WIN32_TEXT_FUNCTIONS))
RECORD = re.compile(r"\b(%s)\b" % word_alternatives(ANSI_RECORDS))
CODE_PAGE = re.compile(r"\b(%s)\b" % word_alternatives(ANSI_CODE_PAGES))
CRT_CALL = re.compile(NOT_MEMBER + r"(%s)\s*\(" % word_alternatives(CRT_NARROW_CALLS))


def source_files(root):
    out = []
    for top in PRODUCT_FOLDERS:
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for d, dirs, files in os.walk(base):
            dirs[:] = sorted(x for x in dirs if not x.startswith("."))
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    out.append(os.path.relpath(os.path.join(d, f), root).replace(os.sep, "/"))
    return out


def findings(rel, text):
    """(line, name, what) for every ANSI call, record or conversion of one file."""
    code = strip_comments_and_strings(text)
    native_only = os.path.splitext(os.path.basename(rel))[0].endswith("_posix")
    found = []

    def add(m, name, what):
        found.append((code.count("\n", 0, m.start()) + 1, name, what))

    for m in ANSI_FORM.finditer(code):
        add(m, m.group(1) + "A", "%sA is the ANSI form: call %sW with the UTF-8 text converted "
            "(support/utf8_win.h)" % (m.group(1), m.group(1)))
    for m in BARE_FORM.finditer(code):
        if is_declaration(code, m.start()):
            continue
        add(m, m.group(1), "%s is the ANSI form %sA in this build (no UNICODE): call %sW"
            % (m.group(1), m.group(1), m.group(1)))
    for m in RECORD.finditer(code):
        add(m, m.group(1), "%s is an ANSI record: use its wide form" % m.group(1))
    for m in CODE_PAGE.finditer(code):
        add(m, m.group(1), "%s converts through the system's code page, which cannot spell every "
            "text: convert UTF-8 with support/utf8_win.h" % m.group(1))
    if not native_only:
        for m in CRT_CALL.finditer(code):
            if is_declaration(code, m.start()):
                continue
            add(m, m.group(1), "%s takes its text in the ANSI code page under msvcrt: use the "
                "UTF-8 helpers of support/files.h or a wide call" % m.group(1))
    return sorted(found)


def check(root):
    problems = []
    used = set()
    allowed = {(f, n) for f, n, _ in ALLOWED}
    for rel in source_files(root):
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            text = f.read()
        for line, name, what in findings(rel, text):
            if (rel, name) in allowed:
                used.add((rel, name))
                continue
            problems.append("%s:%d: %s" % (rel, line, what))
    for f, n, _ in ALLOWED:
        if (f, n) not in used:
            problems.append("scripts/ansi_calls.py: the allowed %s of %s is not there any more: "
                            "take it off the list" % (n, f))
    return problems


def main(argv):
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    if argv[:1] == ["--root"] and len(argv) == 2:
        root = os.path.abspath(argv[1])
    elif argv:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(root)
    for p in problems:
        print("PROBLEM " + p)
    if not problems:
        print("no ANSI file, path, process, registry, module or window-text call in the product "
              "(%d allowed, each with its reason in scripts/ansi_calls.py)" % len(ALLOWED))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
