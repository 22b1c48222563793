#!/usr/bin/env python3
"""--help and -h of the project's scripts and of ziptool.exe: each prints its
usage on standard output, nothing on standard error, ends with status 0 and
does nothing else.

  - Every script of scripts/ that is run (not sourced) prints its header
    comment, the lines after "#!" up to the first one that is no comment,
    without their "# ".  Each runs in a folder of its own that holds a copy
    of scripts/ alone: a script that went on to install, build or test
    would fail there or leave files behind (build/, dist/), and the folder
    must be as it was.
  - ziptool.exe, under Wine, prints its usage on standard output with 0 for
    --help and -h, and still gives the usage on standard error with 10 for
    a wrong command line.

Usage: usage_test.py SOURCE_DIR EMULATOR ZIPTOOL_EXE
Exit status 0 when every check passed; each failure is named.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import script_checks
from script_checks import check, failures

# The scripts a person runs; wine_servers.sh and usage.sh are sourced by
# them.
SCRIPTS = ["build.sh", "demo.sh", "fuzz.sh", "libdeflate.sh", "release.sh", "setup.sh", "test.sh"]
LIMIT = 60  # seconds: printing a text takes well under one


def header_comment(path):
    """The usage a script's --help must print: its header comment."""
    lines = open(path, encoding="utf-8").read().split("\n")[1:]
    out = []
    for line in lines:
        if not line.startswith("#"):
            break
        text = line[1:]
        out.append(text[1:] if text.startswith(" ") else text)
    return "".join(l + "\n" for l in out)


def files_under(folder):
    """Every file and folder below folder, by relative path."""
    return sorted(os.path.relpath(os.path.join(d, n), folder) for d, ds, fs in os.walk(folder) for n in ds + fs)


def run(cmd, cwd):
    try:
        r = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=LIMIT)
    except subprocess.TimeoutExpired:
        return None, "", "(still running after %d s)" % LIMIT
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def check_scripts(source, work):
    for name in SCRIPTS:
        expected = header_comment(os.path.join(source, "scripts", name))
        check("scripts/%s --help | -h" % name in expected, "scripts/%s: its header comment does not show --help" % name)
        for word in ("--help", "-h"):
            root = os.path.join(work, "%s %s" % (name, word))
            shutil.copytree(os.path.join(source, "scripts"), os.path.join(root, "scripts"))
            before = files_under(root)
            # From another folder, as a person might call it.
            rc, out, err = run(["bash", os.path.join(root, "scripts", name), word], cwd=work)
            seen = "scripts/%s %s: status %s, standard output:\n%s\nstandard error:\n%s" % (name, word, rc, out, err)
            check(rc == 0, seen)
            check(out == expected, "%s; not its header comment:\n%s" % (seen, expected))
            check(err == "", seen)
            after = files_under(root)
            check(after == before, "scripts/%s %s changed its folder: %s" % (name, word, sorted(set(after) ^ set(before))))


def check_ziptool(emulator, tool, work):
    for word in ("--help", "-h"):
        rc, out, err = run([emulator, tool, word], cwd=work)
        seen = "ziptool.exe %s: status %s, standard output:\n%s\nstandard error:\n%s" % (word, rc, out, err)
        check(rc == 0, seen)
        check(out.replace("\r\n", "\n").startswith("usage: ziptool zip ARCHIVE FILE...\n"), seen)
        check(err == "", seen)
    for words in ([], ["zip"], ["--help", "extra"], ["unzip", "a.zip", "dir", "extra"]):
        rc, out, err = run([emulator, tool] + words, cwd=work)
        seen = "ziptool.exe %s: status %s, standard output:\n%s\nstandard error:\n%s" % (" ".join(words), rc, out, err)
        check(rc == 10, seen)
        check(out == "" and "usage: ziptool zip ARCHIVE FILE..." in err, seen)
    check(files_under(work) == [], "ziptool.exe left files in %s: %s" % (work, files_under(work)))


def main(argv):
    if len(argv) != 4:
        print(__doc__)
        return 2
    source, emulator, tool = argv[1:]
    work = tempfile.mkdtemp(prefix="vorrin_usage_")
    try:
        check_scripts(source, os.path.join(work, "scripts"))
        os.makedirs(os.path.join(work, "ziptool"))
        check_ziptool(emulator, tool, os.path.join(work, "ziptool"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("usage_test: %d of %d checks failed" % (len(failures), script_checks.count))
        return 1
    print("usage_test: all %d checks passed" % script_checks.count)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
