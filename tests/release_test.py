#!/usr/bin/env python3
"""scripts/release.sh twice, from two copies of the sources: one at a short
path, built and packed inside itself; the other at a longer path, its files
with other times, built in a folder outside it, in another time zone and
with another umask, later.  Both zips must be the same bytes.  Then what the
zip holds:
  - exactly the programs, their debug files, docs/, examples/ with
    vorrin_fixture.exe and vorrin_fixture.debug, tools/symbolize,
    licenses/libdeflate.txt (libdeflate's notice), README.txt and
    SHA256SUMS, under vorrin-<version>/, every member with the release's
    time;
  - SHA256SUMS holds the right sum of every other member;
  - the programs are stripped (no DWARF, no symbol table), keep their
    version resource, link to their debug file by name and CRC, need only
    system DLLs and carry the release's PE timestamp; the debug files hold
    the DWARF;
  - no path of either copy is in any member;
  - the shipped texts (README.txt, docs/, the examples' READMEs) tell
    someone who holds only the release what to run: a command that names
    the build tree (wine-run.sh, build/..., $B) is in a block marked
    <!-- doc-test: repository -->, and the next marked block is its
    <!-- doc-test: release --> counterpart (a repository block that names
    no build tree, a check of the sources, has none); a paragraph that names the
    build tree also says how it is in a release.  The tests release_docs_*
    then run every page's commands in the unpacked release (doc_commands.sh
    with the zip, which this test leaves as WORK_DIR/release.zip).

Usage: release_test.py SOURCE_DIR WORK_DIR
       release_test.py --texts SOURCE_DIR
The second form checks only the texts, as the sources would ship them (in
seconds, without building a release: ctest's release_texts).
Exit status 0 when every check passed; each failure is named.
"""
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zipfile
import zlib

EPOCH = 1700000001  # odd: a zip holds times to two seconds
SYSTEM_DLLS = {"advapi32.dll", "kernel32.dll", "msvcrt.dll", "shell32.dll", "user32.dll"}
PROGRAMS = ["vorrin", "slotsim"]

import script_checks
from script_checks import check, failures


def source_files(source):
    """The files of the source tree: git's (tracked, and new ones it does
    not ignore) in a checkout, else every file but the build trees."""
    r = subprocess.run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    if r.returncode == 0:
        names = [n for n in r.stdout.decode("utf-8").split("\0") if n]
    else:
        names = []
        for dirpath, dirnames, filenames in os.walk(source):
            rel = os.path.relpath(dirpath, source)
            if rel == ".":
                dirnames[:] = [d for d in dirnames if d not in ("build", "dist", ".git")]
            names += [os.path.normpath(os.path.join(rel, f)) for f in filenames]
    return sorted(n for n in names if os.path.isfile(os.path.join(source, n)))


def copy_tree(source, names, target, mtime=None):
    os.makedirs(target)
    for n in names:
        dst = os.path.join(target, n)
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        shutil.copy2(os.path.join(source, n), dst)
        if mtime is not None:
            os.utime(dst, (mtime, mtime))


def release(copy, args, env_extra, umask):
    env = dict(os.environ)
    env.update({"SOURCE_DATE_EPOCH": str(EPOCH), "CMAKE_BUILD_PARALLEL_LEVEL": env.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")})
    env.update(env_extra)
    old = os.umask(umask)
    try:
        r = subprocess.run(["bash", os.path.join(copy, "scripts", "release.sh")] + args, cwd=copy, env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1500)
    finally:
        os.umask(old)
    out = r.stdout.decode("latin-1")
    check(r.returncode == 0, "scripts/release.sh %s in %s: exit %d: %s" % (" ".join(args), copy, r.returncode, out[-3000:]))
    return r.returncode == 0


def pe_info(data):
    """(timestamp, {section name: (raw offset, size)}, imported DLLs, number
    of symbols) of a PE file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    nsections, timestamp, symtab, nsymbols, optsize = struct.unpack_from("<HIIIH", data, pe + 6)
    opt = pe + 24
    strtab = symtab + nsymbols * 18 if symtab else 0
    sections = {}
    layout = []
    for i in range(nsections):
        h = opt + optsize + 40 * i
        name = data[h:h + 8].rstrip(b"\0")
        vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", data, h + 8)
        if name.startswith(b"/") and strtab:
            at = strtab + int(name[1:])
            name = data[at:data.index(b"\0", at)]
        sections[name.decode("latin-1")] = (rawptr, min(vsize, rawsize) if vsize else rawsize)
        layout.append((va, vsize, rawptr))
    dlls = set()
    import_rva = struct.unpack_from("<I", data, opt + 112 + 8)[0]  # data directory 1

    def at_rva(rva):
        for va, vsize, rawptr in layout:
            if va <= rva < va + max(vsize, 1):
                return rawptr + rva - va
        return None

    pos = at_rva(import_rva) if import_rva else None
    while pos is not None:
        name_rva = struct.unpack_from("<I", data, pos + 12)[0]
        if name_rva == 0:
            break
        at = at_rva(name_rva)
        dlls.add(data[at:data.index(b"\0", at)].decode("latin-1").lower())
        pos += 20
    return timestamp, sections, dlls, nsymbols


# What only a build tree has: its Wine wrapper, its folders, the docs'
# variable for it.
BUILD_TREE = re.compile(r"wine-run\.sh|\$\{?B\b|(?<![\w.-])build/")
# A paragraph that says how it is in a release ("release.sh" and the like
# are names, not that).
SAYS_RELEASE = re.compile(r"\brelease(?![\w.-])", re.IGNORECASE)
DIRECTIVE = re.compile(r"^\s*<!--\s*doc-test:\s*(\w+)")


def text_parts(text, markdown):
    """The parts of a shipped text: ("block", language, directives, lines,
    first line) for a fenced block of a page, ("paragraph", lines, first
    line) for the text between blank lines (a plain text's indented
    commands included)."""
    parts, para, para_at, directives = [], [], 0, set()
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        fence = re.match(r"^\s*```\s*(\S*)", line) if markdown else None
        if fence:
            if para:
                parts.append(("paragraph", para, para_at))
                para = []
            body, start = [], i + 1
            i += 1
            while i < len(lines) and not re.match(r"^\s*```\s*$", lines[i]):
                body.append(lines[i])
                i += 1
            parts.append(("block", fence.group(1), directives, body, start))
            directives = set()
        elif markdown and DIRECTIVE.match(line):
            directives.add(DIRECTIVE.match(line).group(1))
        elif not line.strip():
            if para:
                parts.append(("paragraph", para, para_at))
                para = []
        else:
            if not para:
                para_at = i + 1
            para.append(line)
            directives = set()
        i += 1
    if para:
        parts.append(("paragraph", para, para_at))
    return parts


def check_shipped_texts(content):
    """Checks that no shipped text sends someone who holds only the release
    to the build tree without saying what to run in the release."""
    texts = [n for n in content if n == "README.txt" or (n.endswith(".md") and (n.startswith("docs/") or n.startswith("examples/")))]
    check(len(texts) > 3, "the release ships only these texts: %s" % texts)
    for name in sorted(texts):
        parts = text_parts(content[name].decode("utf-8"), name.endswith(".md"))
        waiting = None  # the repository block that still wants its release block
        for part in parts:
            if part[0] == "paragraph":
                _, lines, at = part
                body = " ".join(lines)
                check(not BUILD_TREE.search(body) or SAYS_RELEASE.search(body),
                      "%s:%d names the build tree (%s) and does not say how it is in a release: %s"
                      % (name, at, BUILD_TREE.search(body).group(0) if BUILD_TREE.search(body) else "", body[:200]))
                continue
            _, language, directives, lines, at = part
            body = "\n".join(lines)
            if language != "sh":
                check(not BUILD_TREE.search(body), "%s:%d: a %s block names the build tree: %s"
                      % (name, at, language or "plain", body[:200]))
                continue
            if "repository" in directives:
                check(waiting is None, "%s:%d: the repository block at line %s has no release block before this one"
                      % (name, at, waiting))
                # Only a command of the build tree needs its release form; a
                # repository block of another kind (a check of the sources)
                # has none.
                waiting = at if BUILD_TREE.search(body) else None
            elif "release" in directives:
                check(waiting is not None, "%s:%d: a release block without the repository block it stands for"
                      % (name, at))
                check(not BUILD_TREE.search(body), "%s:%d: a release block names the build tree: %s" % (name, at, body))
                waiting = None
            else:
                check(not BUILD_TREE.search(body),
                      "%s:%d: a command names the build tree (%s) in a block that is not marked "
                      "<!-- doc-test: repository --> and followed by its release block: %s"
                      % (name, at, BUILD_TREE.search(body).group(0) if BUILD_TREE.search(body) else "", body[:200]))
        check(waiting is None, "%s:%d: a repository block without a release block after it" % (name, waiting or 0))


def texts_of_sources(source):
    """The texts a release of source would ship, by their names in it."""
    names = [n for n in source_files(source)
             if re.match(r"^(docs/[^/]+\.md|examples/[^/]+/README\.md)$", n)]
    content = {n: open(os.path.join(source, n), "rb").read() for n in names}
    content["README.txt"] = open(os.path.join(source, "scripts", "release_readme.txt"), "rb").read()
    return content


def main(argv):
    if len(argv) == 3 and argv[1] == "--texts":
        check_shipped_texts(texts_of_sources(os.path.abspath(argv[2])))
        if failures:
            print("release_test: %d of %d checks of the texts failed" % (len(failures), script_checks.count))
            return 1
        print("release_test: the texts pass all %d checks" % script_checks.count)
        return 0
    if len(argv) != 3:
        print(__doc__)
        return 2
    source, work = (os.path.abspath(a) for a in argv[1:])
    if os.path.isdir(work):
        shutil.rmtree(work)
    os.makedirs(work)
    names = source_files(source)
    first = os.path.join(work, "a")
    second = os.path.join(work, "second copy of the sources", "somewhere", "deeper", "vorrin")
    copy_tree(source, names, first)
    copy_tree(source, names, second, mtime=981173106)  # 2001-02-03
    outside = os.path.join(work, "second build")
    dist = os.path.join(work, "second dist")
    if not release(first, [], {"TZ": "UTC"}, 0o022):
        return 1
    if not release(second, ["--build-dir", outside, "--dist", dist], {"TZ": "Pacific/Kiritimati"}, 0o077):
        return 1

    version = re.search(r"project\(vorrin VERSION ([0-9.]+)", open(os.path.join(source, "CMakeLists.txt")).read()).group(1)
    top = "vorrin-%s" % version
    zip_a = os.path.join(first, "dist", top + "-win64.zip")
    zip_b = os.path.join(dist, top + "-win64.zip")
    a = open(zip_a, "rb").read()
    b = open(zip_b, "rb").read()
    if not check(a == b, "the two releases differ (%d and %d bytes)" % (len(a), len(b))):
        za, zb = zipfile.ZipFile(zip_a), zipfile.ZipFile(zip_b)
        for n in sorted(set(za.namelist()) | set(zb.namelist())):
            if n not in za.namelist() or n not in zb.namelist() or za.read(n) != zb.read(n):
                print("  member differs: " + n)
    sums = open(zip_a + ".sha256").read().split()
    check(sums[:1] == [hashlib.sha256(a).hexdigest()], "%s.sha256 does not hold the zip's sum" % zip_a)

    z = zipfile.ZipFile(zip_a)
    check(z.testzip() is None, "a member of the zip is damaged")
    members = z.namelist()
    expected = [top + "/" + n for n in ["README.txt", "SHA256SUMS", "examples/vorrin_fixture.exe",
                                        "examples/vorrin_fixture.debug", "tools/symbolize",
                                        "licenses/libdeflate.txt"]
                + ["%s.%s" % (p, e) for p in PROGRAMS for e in ("exe", "debug")]
                + [n for n in names if n.startswith("docs/") or n.startswith("examples/")]]
    check(sorted(members) == sorted(expected), "the zip holds %s, not %s"
          % (sorted(set(members) ^ set(expected)), "what the release should hold"))
    check(members == sorted(members, key=lambda n: n.encode("utf-8")), "the members are not in sorted order")
    stamp = time.gmtime(EPOCH - EPOCH % 2)[:6]
    check(all(i.date_time == stamp for i in z.infolist()),
          "member times differ from the release's: %s" % sorted({i.date_time for i in z.infolist()}))
    check(all(i.external_attr == 0o100644 << 16 and i.create_system == 3 and not i.extra for i in z.infolist()),
          "members carry attributes or extra fields of the machine that packed them: %s"
          % sorted({(i.create_system, oct(i.external_attr >> 16), i.extra) for i in z.infolist()}))

    content = {n[len(top) + 1:]: z.read(n) for n in members}
    listed = {}
    for line in content.get("SHA256SUMS", b"").decode().splitlines():
        digest, name = line.split("  ", 1)
        listed[name] = digest
    check(sorted(listed) == sorted(n for n in content if n != "SHA256SUMS"),
          "SHA256SUMS does not list every other member: %s" % sorted(set(listed) ^ set(content) - {"SHA256SUMS"}))
    wrong = [n for n, d in listed.items() if n in content and hashlib.sha256(content[n]).hexdigest() != d]
    check(not wrong, "SHA256SUMS has wrong sums for %s" % wrong)
    for n in ("docs/diagnostics.md", "examples/progress/job.xml", "tools/symbolize"):
        check(content.get(n) == open(os.path.join(source, n), "rb").read(), "%s is not the source's" % n)
    notice = content.get("licenses/libdeflate.txt", b"")
    check(b"Copyright" in notice and b"Permission is hereby granted" in notice,
          "licenses/libdeflate.txt is not libdeflate's licence: %r" % notice[:200])

    for p in PROGRAMS + ["examples/vorrin_fixture"]:
        exe = content.get(p + ".exe", b"")
        if not check(exe[:2] == b"MZ", "%s.exe is no program" % p):
            continue
        timestamp, sections, dlls, symbols = pe_info(exe)
        check(timestamp == EPOCH, "%s.exe has PE timestamp %d, not %d" % (p, timestamp, EPOCH))
        # The string table stays: it holds the long section names
        # (.gnu_debuglink), with no symbols in front of it.
        check(not [s for s in sections if s.startswith(".debug")] and symbols == 0,
              "%s.exe is not stripped: %s, %d symbols" % (p, sorted(sections), symbols))
        check(".rsrc" in sections, "%s.exe lost its resources" % p)
        check(dlls and dlls <= SYSTEM_DLLS, "%s.exe needs %s, not only system DLLs" % (p, sorted(dlls)))
        debug = content.get(p + ".debug", b"")
        at, size = sections.get(".gnu_debuglink", (0, 0))
        link = exe[at:at + size]
        name = link[:link.index(b"\0")] if b"\0" in link else b""
        crc_at = (len(name) + 1 + 3) & ~3
        crc = struct.unpack_from("<I", link, crc_at)[0] if len(link) >= crc_at + 4 else None
        # The link names the file beside the program, without a folder.
        check(name == (os.path.basename(p) + ".debug").encode(), "%s.exe links to %r" % (p, name))
        check(crc == zlib.crc32(debug), "%s.exe's debug link has CRC %s, %s.debug has %08x"
              % (p, crc if crc is None else "%08x" % crc, p, zlib.crc32(debug)))
        d_timestamp, d_sections, _, _ = pe_info(debug)
        check(".debug_info" in d_sections and ".debug_line" in d_sections,
              "%s.debug holds no DWARF: %s" % (p, sorted(d_sections)))
        check(d_timestamp == EPOCH, "%s.debug has PE timestamp %d" % (p, d_timestamp))

    check_shipped_texts(content)
    shutil.copyfile(zip_a, os.path.join(work, "release.zip"))

    leaks = [(n, place) for n, data in content.items() for place in (first, second, outside, work)
             if place.encode() in data]
    check(not leaks, "paths of the build machine in the release: %s" % leaks[:5])

    if failures:
        print("release_test: %d of %d checks failed" % (len(failures), script_checks.count))
        return 1
    print("release_test: the two releases are the same %d bytes; all %d checks passed" % (len(a), script_checks.count))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
