#!/usr/bin/env python3
"""tools/symbolize against Wine's own debugging library, on programs built
the release way (scripts/release.sh --programs):

1. Crash reports.  The stripped crashapp.exe, with no debug file at hand,
   crashes under Wine in each way of a table; its report names none of its
   frames.  Symbolised with crashapp.debug, every frame of crashapp must read
   as the report of the unstripped crashapp.exe (the same code at the same
   addresses, crashed the same way) names it: function, offset, file and
   line; each frame the unstripped report names must be there; every other
   line of the report stays as it was, byte for byte.
2. The same report as Windows writes it: the module loaded above 4 GB and
   across a 4 GB boundary, and frames without the "Address = ..." that Wine's
   library adds to a frame it cannot name.  The symboliser must name every
   frame as in 1.  With a module line giving another version or another
   size than the debug file's build has, no frame is named.  Two such
   reports in one file, their modules at different bases, are named each as
   alone.
3. A report written from outside: the stripped crashapp.exe crashes as a
   task of the stripped vorrin.exe (under the stripped slotsim.exe), which
   writes its report.  Symbolised with crashapp.debug, every frame of
   crashapp in it must read as the unstripped crashapp.exe's own report names
   the frame at that address, and the faulting thread's frames must be named.
4. Every instruction of vorrin.exe, slotsim.exe and crashapp.exe: what
   "tools/symbolize --lookup" finds in the debug file must be what Wine's
   dbghelp (symbols_probe.exe) finds in the unstripped program, wherever
   dbghelp names something.

Usage: symbolize_test.py EMULATOR SOURCE_DIR WORK_DIR SYMBOLS_PROBE_EXE
Exit status 0 when every check passed; each failure is named.
"""
import os
import posixpath
import re
import shutil
import subprocess
import sys

# crashapp's modes: how each one crashes, and what its frames show.
MODES = [
    ("worker_av", "an access violation three calls deep on a worker, the main thread waiting"),
    ("main_av", "an access violation on the main thread, under mingw's start-up code"),
    ("cpp_runtime_error_worker", "an uncaught C++ exception: the terminate handler of the diagnostics"),
    ("stack_overflow", "a stack overflow on a worker: the walk's 512 frames"),
]
PROGRAMS = [  # (program, its unstripped file in the release tree)
    ("vorrin", "runner/vorrin.exe"),
    ("slotsim", "tools/slotsim/slotsim.exe"),
    ("crashapp", "tests/fixtures/crashapp.exe"),
]
FRAME = re.compile(r"^((?:[0-9a-f]{8} ){6})(\S*?)!(.*?)\+0x([0-9a-f]+) (?:\((.*):(\d+)\) )?(.*)$")
ADDRESS = re.compile(r"Address = '([0-9a-f]{8})'")
RIP = re.compile(r"\brip=([0-9a-f]{16})\b")
MODLOAD = re.compile(r"^ModLoad: ([0-9a-f]{16}) ([0-9a-f]{16}) (.*?) \(")

import script_checks
from script_checks import check, failures


def source_path(p):
    """A file name as Wine prints it (Z:\\x\\y) or as the DWARF has it
    (/x/y), in one form."""
    if re.match(r"^[A-Za-z]:\\", p):
        p = p[2:].replace("\\", "/")
    return posixpath.normpath(p) if p else p


def windows_path(p):
    return "Z:" + p.replace("/", "\\")


def run(cmd, cwd=None, timeout=600, env=None):
    r = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                       env=env)
    return r.returncode, r.stdout.decode("latin-1")


def frames(lines, module):
    """The frames of the module in a report: {line index: (address's low 32
    bits, name, offset, file, line)}, name empty where the report names
    nothing.  A frame's address is its own "Address = ...", else the rip of
    its thread (first frame) or the return address of the frame before."""
    out = {}
    rip = None
    previous = None
    first = False
    for i, text in enumerate(lines):
        r = RIP.search(text)
        if r:
            rip = int(r.group(1), 16)
        if text.startswith("- Callstack -"):
            first, previous = True, None
            continue
        m = FRAME.match(text)
        if not m:
            continue
        columns = m.group(1).split()
        a = ADDRESS.search(m.group(7) or "")
        if a:
            address = int(a.group(1), 16)
        elif first and rip is not None:
            address = rip & 0xFFFFFFFF
        else:
            address = previous
        first = False
        previous = int(columns[1], 16)
        if m.group(2) == module:
            out[i] = (address, m.group(3), int(m.group(4), 16), source_path(m.group(5) or ""),
                      int(m.group(6) or 0))
    return out


def read_lines(path):
    with open(path, "rb") as f:
        return f.read().decode("latin-1").split("\n")


def crash(emulator, exe, mode, folder):
    """Runs exe (copied alone into folder) in the mode; its report's lines."""
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    shutil.copy(exe, os.path.join(folder, "crashapp.exe"))
    rc, text = run([emulator, "crashapp.exe", mode], cwd=folder, timeout=300)
    report = os.path.join(folder, "stderr.txt")
    if not check(os.path.exists(report), "%s: crashapp.exe %s wrote no stderr.txt (exit %d): %s"
                 % (folder, mode, rc, text[-2000:])):
        return None
    return read_lines(report)


def symbolize(source, report_lines, debug, folder, name):
    report = os.path.join(folder, name + ".txt")
    out = os.path.join(folder, name + ".symbolized.txt")
    with open(report, "wb") as f:
        f.write("\n".join(report_lines).encode("latin-1"))
    rc, text = run([sys.executable, os.path.join(source, "tools", "symbolize"), "-o", out, report, debug])
    if not check(rc == 0, "tools/symbolize %s %s: exit %d: %s" % (report, debug, rc, text)):
        return None
    return read_lines(out)


def as_windows_writes_it(lines, base, new_base):
    """The report with crashapp loaded at new_base instead of base, and no
    "Address = ..." where the frame has no name."""
    delta = new_base - base
    out = []
    size = None
    for text in lines:
        m = MODLOAD.match(text)
        if m and m.group(3).lower().endswith("crashapp.exe"):
            size = int(m.group(2), 16)
            text = "ModLoad: %016x %s" % (new_base, text[len("ModLoad: ") + 16 + 1:])
        r = RIP.search(text)
        if r and size is not None:
            rip = int(r.group(1), 16)
            if base <= rip < base + size:
                text = text.replace(r.group(0), "rip=%016x" % (rip + delta))
        m = FRAME.match(text)
        if m and size is not None:
            columns = m.group(1).split()
            ret = int(columns[1], 16)
            if (base & 0xFFFFFFFF) <= ret < (base & 0xFFFFFFFF) + size:
                columns[1] = "%08x" % ((ret + delta) & 0xFFFFFFFF)
            tail = m.group(7) or ""
            cut = tail.find("SymFromAddr()")
            if cut < 0:
                cut = tail.find("SymGetLineFromAddr()")
            if cut >= 0:
                tail = tail[:cut]
            named = "%s!%s+0x%s " % (m.group(2), m.group(3), m.group(4))
            if m.group(5):
                named += "(%s:%s) " % (m.group(5), m.group(6))
            text = " ".join(columns) + " " + named + tail
        out.append(text)
    return out


def test_reports(emulator, source, tree, work):
    as_windows = {}  # (mode, base) -> (the report as Windows writes it, symbolised)
    reports(emulator, source, tree, work, as_windows)
    # One stderr.txt with two reports, each process with crashapp at a base
    # of its own: each report's frames are named with its own modules.
    first = as_windows.get((MODES[0][0], 0x7FF612340000))
    second = as_windows.get((MODES[1][0], 0x7FF6FFFFF000))
    if check(first and second, "no reports to put into one file"):
        both = symbolize(source, first[0] + second[0], os.path.join(tree, "release", "crashapp.debug"),
                         os.path.join(work, "reports"), "two-reports")
        check(both == first[1] + second[1], "two reports in one file are not named as each alone")


def reports(emulator, source, tree, work, as_windows):
    stripped = os.path.join(tree, "release", "crashapp.exe")
    unstripped = os.path.join(tree, "tests", "fixtures", "crashapp.exe")
    debug = os.path.join(tree, "release", "crashapp.debug")
    for mode, what in MODES:
        folder = os.path.join(work, "reports", mode)
        plain = crash(emulator, unstripped, mode, os.path.join(folder, "unstripped"))
        bare = crash(emulator, stripped, mode, os.path.join(folder, "stripped"))
        if plain is None or bare is None:
            continue
        named = {}
        for address, name, offset, path, line in frames(plain, "crashapp").values():
            if name:
                named[address] = (name, offset, path, line)
        bare_frames = frames(bare, "crashapp")
        check(len(named) > 0, "%s (%s): the unstripped report names no frame of crashapp" % (mode, what))
        check(bare_frames and all(not f[1] for f in bare_frames.values()),
              "%s: the stripped report names frames of crashapp itself: %s"
              % (mode, [f for f in bare_frames.values() if f[1]][:3]))
        seen = {f[0] for f in bare_frames.values()}
        missing = sorted(a for a in named if a not in seen)
        check(not missing, "%s: frames of the unstripped report missing from the stripped one: %s"
              % (mode, ["%08x %s" % (a, named[a][0]) for a in missing[:5]]))

        result = symbolize(source, bare, debug, folder, "stripped")
        if result is None:
            continue
        check(len(result) == len(bare), "%s: the symbolised report has %d lines, the report %d"
              % (mode, len(result), len(bare)))
        changed = [i for i in range(min(len(result), len(bare)))
                   if result[i] != bare[i] and i not in bare_frames]
        check(not changed, "%s: lines other than crashapp's frames changed: %s"
              % (mode, [(bare[i], result[i]) for i in changed[:3]]))
        got = frames(result, "crashapp")
        matched = 0
        for i, (address, _, _, _, _) in sorted(bare_frames.items()):
            want = named.get(address)
            if want is None:
                continue
            have = got.get(i)
            have = have[1:] if have else None
            matched += 1
            check(have == want, "%s: frame at %08x (line %d): the unstripped report names %s, "
                  "the symbolised one %s" % (mode, address, i + 1, want, have))
        check(matched >= len(named), "%s: %d frames compared, the unstripped report names %d"
              % (mode, matched, len(named)))
        print("%s: %d frames of crashapp named as the unstripped report names them" % (mode, matched))

        # A module line whose version is not the debug file's: the frames
        # stay as they are.
        if mode == MODES[0][0]:
            other = [re.sub(r"(crashapp\.exe) \(", r"\1 (9.9.9.0) (", t) if MODLOAD.match(t) else t for t in bare]
            check(other != bare, "%s: no module line of crashapp.exe to give another version" % mode)
            kept = symbolize(source, other, debug, folder, "other-version")
            check(kept == other, "%s: frames of a crashapp.exe of version 9.9.9 were named with the "
                  "debug file of another version" % mode)
            # And one of another size: another build of the same version.
            other = [re.sub(r"^(ModLoad: [0-9a-f]{16} )([0-9a-f]{16})",
                            lambda m: m.group(1) + "%016x" % (int(m.group(2), 16) + 0x1000), t)
                     if "crashapp.exe" in t else t for t in bare]
            kept = symbolize(source, other, debug, folder, "other-build")
            check(kept == other, "%s: frames of a crashapp.exe of another size were named with the "
                  "debug file of another build" % mode)

        # The same report as Windows writes it.
        bases = [int(m.group(1), 16) for m in map(MODLOAD.match, bare)
                 if m and m.group(3).lower().endswith("crashapp.exe")]
        if not check(len(bases) == 1, "%s: %d module lines of crashapp.exe" % (mode, len(bases))):
            continue
        # A base as Windows gives one, and one whose upper half is not that
        # of the code: the code starts above the 4 GB boundary that follows
        # it, where the report's 32-bit addresses need the next upper half.
        for new_base in (0x7FF612340000, 0x7FF6FFFFF000):
            windows = as_windows_writes_it(bare, bases[0], new_base)
            moved = symbolize(source, windows, debug, folder, "windows-%x" % new_base)
            if moved is None:
                continue
            as_windows[(mode, new_base)] = (windows, moved)
            moved_frames = frames(moved, "crashapp")
            for i, f in got.items():
                check(moved_frames.get(i, (None,))[1:] == f[1:],
                      "%s, as Windows writes it (base %x): line %d reads %s, not %s"
                      % (mode, new_base, i + 1, moved[i] if i < len(moved) else None, result[i]))


def test_outside_report(emulator, source, tree, work):
    """3. of the list above, for worker_av."""
    mode = "worker_av"
    release = os.path.join(tree, "release")
    folder = os.path.join(work, "outside")
    if os.path.isdir(folder):
        shutil.rmtree(folder)
    slot = os.path.join(folder, "slot")
    os.makedirs(slot)
    shutil.copy(os.path.join(release, "crashapp.exe"), os.path.join(slot, "crashapp.exe"))
    with open(os.path.join(slot, "job.xml"), "w") as f:
        f.write("<job_desc><task><application>crashapp.exe</application>"
                "<command_line>%s</command_line></task></job_desc>\n" % mode)
    rc, text = run([emulator, os.path.join(release, "slotsim.exe"), "--slot", windows_path(slot), "--quiet",
                    "--json", windows_path(os.path.join(folder, "events.json")), "--",
                    windows_path(os.path.join(release, "vorrin.exe"))], timeout=300)
    report = os.path.join(slot, "stderr.txt")
    if not check(os.path.exists(report), "vorrin.exe wrote no stderr.txt (slotsim's exit %d): %s" % (rc, text[-2000:])):
        return
    bare = read_lines(report)
    check(any(t.startswith("Written By        : vorrin.exe (pid ") for t in bare),
          "the report in %s is not one written from outside" % report)
    unstripped = crash(emulator, os.path.join(tree, "tests", "fixtures", "crashapp.exe"), mode,
                       os.path.join(folder, "unstripped"))
    if unstripped is None:
        return
    named = {}
    for address, name, offset, path, line in frames(unstripped, "crashapp").values():
        if name:
            named[address] = (name, offset, path, line)
    bare_frames = frames(bare, "crashapp")
    check(bare_frames and all(not f[1] for f in bare_frames.values()),
          "outside: the report names frames of the stripped crashapp itself")
    result = symbolize(source, bare, os.path.join(release, "crashapp.debug"), folder, "outside")
    if result is None:
        return
    got = frames(result, "crashapp")
    compared = 0
    for i, (address, _, _, _, _) in sorted(bare_frames.items()):
        want = named.get(address)
        if want is None:
            continue
        have = got.get(i)
        compared += 1
        check(have is not None and have[1:] == want, "outside: frame at %08x (line %d): the unstripped report names "
              "%s, the symbolised one %s" % (address, i + 1, want, have[1:] if have else None))
    names = {f[1] for f in got.values()}
    for want in ("crash_read_null", "crash_nested", "worker_crash"):
        check(want in names, "outside: the symbolised report names no frame %s: %s" % (want, sorted(names)))
    print("outside: %d frames of crashapp named as the unstripped report names them" % compared)


def test_every_instruction(emulator, source, tree, work, probe):
    for program, unstripped in PROGRAMS:
        exe = os.path.join(tree, unstripped)
        debug = os.path.join(tree, "release", program + ".debug")
        rc, listing = run(["x86_64-w64-mingw32-objdump", "-d", "--no-show-raw-insn", exe])
        if not check(rc == 0, "objdump -d %s: exit %d" % (exe, rc)):
            continue
        addresses = re.findall(r"^ +([0-9a-f]+):\t", listing, re.M)
        folder = os.path.join(work, "lookup")
        os.makedirs(folder, exist_ok=True)
        listed = os.path.join(folder, program + ".addresses")
        with open(listed, "w") as f:
            f.write("\n".join(addresses) + "\n")
        wine_out = os.path.join(folder, program + ".dbghelp")
        rc, text = run([emulator, probe, windows_path(exe), windows_path(listed), windows_path(wine_out)])
        if not check(rc == 0 and os.path.exists(wine_out), "symbols_probe %s: exit %d: %s" % (exe, rc, text)):
            continue
        with open(listed, "rb") as f:
            r = subprocess.run([sys.executable, os.path.join(source, "tools", "symbolize"), "--lookup", debug],
                               stdin=f, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
        if not check(r.returncode == 0, "symbolize --lookup %s: exit %d: %s"
                     % (debug, r.returncode, r.stderr.decode("latin-1"))):
            continue
        ours = {}
        for line in r.stdout.decode("utf-8", "replace").splitlines():
            a, name, offset, path, number = line.split("\t")
            ours[a] = (name, offset, source_path(path), number)
        named = wrong = 0
        with open(wine_out, encoding="utf-8", errors="replace") as f:
            for line in f:
                a, name, offset, path, number = line.rstrip("\n").split("\t")
                if not name:
                    continue
                named += 1
                want = (name, offset, source_path(path), number)
                if ours.get(a) != want:
                    wrong += 1
                    if wrong <= 10:
                        check(False, "%s at %s: dbghelp names %s, the symboliser %s" % (program, a, want, ours.get(a)))
        check(named > 1000, "%s: dbghelp names only %d of %d instructions" % (program, named, len(addresses)))
        check(wrong == 0, "%s: %d of %d instructions dbghelp names are named otherwise" % (program, wrong, named))
        print("%s: %d instructions, %d named by dbghelp, all alike" % (program, len(addresses), named)
              if wrong == 0 else "%s: %d differ" % (program, wrong))


def main(argv):
    if len(argv) != 5:
        print(__doc__)
        return 2
    emulator, source, work, probe = (os.path.abspath(a) for a in argv[1:])
    if os.path.isdir(work):
        shutil.rmtree(work)
    os.makedirs(work)
    tree = os.path.join(work, "release-tree")
    env = dict(os.environ)
    # A fixed time: the test builds the sources as they are, committed or not.
    env["SOURCE_DATE_EPOCH"] = "1700000000"
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    rc, text = run(["bash", os.path.join(source, "scripts", "release.sh"), "--build-dir", tree,
                    "--programs", "vorrin", "slotsim", "crashapp"], env=env, timeout=1200)
    if not check(rc == 0, "scripts/release.sh --programs vorrin slotsim crashapp: exit %d: %s" % (rc, text[-3000:])):
        return 1
    test_reports(emulator, source, tree, work)
    test_outside_report(emulator, source, tree, work)
    test_every_instruction(emulator, source, tree, work, probe)
    if failures:
        print("symbolize_test: %d of %d checks failed" % (len(failures), script_checks.count))
        return 1
    print("symbolize_test: all %d checks passed" % script_checks.count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
