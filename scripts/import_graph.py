#!/usr/bin/env python3
"""The folder-level include graph of the sources, and its layer check.

Every #include "..." line of a C or C++ file is an arrow from the folder that
holds the file to the folder of the header it names (top-level folders:
support, records, runner, tests, ...).  The folders are layered; a folder may
include its own headers and those of lower layers only.  An arrow to the same
layer or a higher one, a folder without a layer and an include that names no
file of the project are violations; with none, the graph has no cycle.

The platform boundary is checked too: a source file of the system's own
folders that includes a Windows header is Windows-only and says so in its
name (name_win.cpp, name_win.h); tests, fuzz targets and benchmarks are
left out, as their CMake files say which tree builds them.

    scripts/import_graph.py                 print the graph; exit 1 on a violation
    scripts/import_graph.py --dot           the same graph for Graphviz
    scripts/import_graph.py --check-readme  also exit 1 when README.md does not hold the graph as printed
    scripts/import_graph.py --write-readme  put the graph into README.md
"""
import os
import re
import sys

# Lowest first.  Folders of one layer never include each other.
LAYERS = [
    ["support"],                          # errors, strings, XML reader, files, processes
    ["archive", "records"],
    ["diagnostics"],                      # reads the init data's facts with the records reader
    ["runtime"],                          # uses the crash diagnostics and the init data
    ["runner"],
    ["tools"],
    ["bench", "fuzz", "tests"],
]

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
README_START = "<!-- include graph: scripts/import_graph.py --write-readme -->"
README_END = "<!-- end of include graph -->"


def layer_of(folder):
    for i, folders in enumerate(LAYERS):
        if folder in folders:
            return i
    return None


def source_files(root):
    """Paths relative to root of every source file, build trees and hidden folders left out."""
    out = []
    for top in sorted(os.listdir(root)):
        if top.startswith(".") or top.startswith("build") or not os.path.isdir(os.path.join(root, top)):
            continue
        for d, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(x for x in dirs if not x.startswith("."))
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    out.append(os.path.relpath(os.path.join(d, f), root))
    return out


WINDOWS_HEADER = re.compile(r'^\s*#\s*include\s*<(windows|winsock2|dbghelp|tlhelp32|psapi|winternl)\.h>', re.I)
PLATFORM_FOLDERS = ("archive", "diagnostics", "records", "runner", "runtime", "support", "tools")


def platform_problems(root):
    """Files of the system's folders that include a Windows header without _win in their name."""
    problems = []
    for rel in source_files(root):
        if rel.split(os.sep)[0] not in PLATFORM_FOLDERS:
            continue
        stem = os.path.splitext(os.path.basename(rel))[0]
        if stem.endswith("_win"):
            continue
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                if WINDOWS_HEADER.match(line):
                    problems.append("%s:%d: includes a Windows header, so its name should end in _win"
                                    % (rel.replace(os.sep, "/"), n))
                    break
    return problems


def read_graph(root):
    """(arrows, folders, problems): arrows maps (from, to) to the list of "file:line" that make it."""
    arrows = {}
    folders = set()
    problems = []
    for rel in source_files(root):
        src = rel.split(os.sep)[0]
        folders.add(src)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            for n, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                name = m.group(1)
                where = "%s:%d" % (rel.replace(os.sep, "/"), n)
                # Project headers are named from the top of the tree; a name
                # beside the including file is taken as that file.
                if os.path.isfile(os.path.join(root, name)):
                    target = os.path.normpath(name)
                elif os.path.isfile(os.path.join(root, os.path.dirname(rel), name)):
                    target = os.path.normpath(os.path.join(os.path.dirname(rel), name))
                else:
                    problems.append('%s: #include "%s" names no file of the project' % (where, name))
                    continue
                dst = target.split(os.sep)[0]
                if dst != src:
                    arrows.setdefault((src, dst), []).append(where)
    return arrows, folders, problems


def layer_problems(arrows, folders):
    problems = []
    for f in sorted(folders):
        if layer_of(f) is None:
            problems.append("folder %s has no layer in scripts/import_graph.py" % f)
    for (src, dst), places in sorted(arrows.items()):
        ls, ld = layer_of(src), layer_of(dst)
        if ls is None or ld is None or ld < ls:
            continue
        kind = "into its own layer" if ld == ls else "upwards"
        for where in places:
            problems.append("%s: %s includes %s, %s (layer %d -> %d)" % (where, src, dst, kind, ls, ld))
    return problems


def find_cycle(arrows, folders):
    """One cycle of folders as a list, or None."""
    succ = {f: sorted(d for (s, d) in arrows if s == f) for f in folders}
    state = {}
    stack = []

    def visit(f):
        state[f] = 1
        stack.append(f)
        for g in succ.get(f, []):
            if state.get(g) == 1:
                return stack[stack.index(g):] + [g]
            if g not in state:
                found = visit(g)
                if found:
                    return found
        stack.pop()
        state[f] = 2
        return None

    for f in sorted(folders):
        if f not in state:
            found = visit(f)
            if found:
                return found
    return None


def graph_text(arrows, folders):
    lines = ["folder        layer  includes"]
    known = [f for layer in LAYERS for f in sorted(layer) if f in folders]
    unknown = sorted(f for f in folders if layer_of(f) is None)
    for f in known + unknown:
        layer = layer_of(f)
        targets = sorted(d for (s, d) in arrows if s == f)
        lines.append("%-13s %-6s %s" % (f, "-" if layer is None else layer, ", ".join(targets) or "-"))
    return "\n".join(lines)


def dot_text(arrows, folders):
    lines = ["digraph includes {", "  rankdir=BT;"]
    for layer in LAYERS:
        present = [f for f in sorted(layer) if f in folders]
        if present:
            lines.append("  { rank=same; %s }" % "; ".join(present))
    for (src, dst) in sorted(arrows):
        lines.append("  %s -> %s;" % (src, dst))
    lines.append("}")
    return "\n".join(lines)


def readme_block(text):
    return "%s\n```text\n%s\n```\n%s" % (README_START, text, README_END)


def main(argv):
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
    arrows, folders, problems = read_graph(root)
    problems += layer_problems(arrows, folders)
    problems += platform_problems(root)
    cycle = find_cycle(arrows, folders)
    if cycle:
        problems.append("cycle: %s" % " -> ".join(cycle))
    text = graph_text(arrows, folders)

    if "--dot" in argv:
        print(dot_text(arrows, folders))
    else:
        print(text)
    readme = os.path.join(root, "README.md")
    if "--write-readme" in argv or "--check-readme" in argv:
        with open(readme, encoding="utf-8") as f:
            old = f.read()
        start, end = old.find(README_START), old.find(README_END)
        if start < 0 or end < start:
            problems.append("README.md has no include graph between %s and %s" % (README_START, README_END))
        else:
            new = old[:start] + readme_block(text) + old[end + len(README_END):]
            if "--write-readme" in argv:
                if new != old:
                    with open(readme, "w", encoding="utf-8") as f:
                        f.write(new)
            elif new != old:
                problems.append("README.md's include graph is out of date: run scripts/import_graph.py --write-readme")

    for p in problems:
        print("PROBLEM " + p)
    if not problems:
        print("no cycle; every include stays in its folder or goes to a lower layer")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
