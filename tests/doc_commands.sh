#!/bin/bash
# The shell commands of one page of the documentation, run as written from
# the top of a fresh copy of the repository, one after another in one shell
# (a variable that one block sets is there for the next), each with its exit
# status checked.
#
# Usage: doc_commands.sh SOURCE_DIR WINDOWS_TREE PAGE [RELEASE_ZIP]
#   PAGE is the page's path inside the repository (README.md, docs/slotsim.md).
#
# The copy holds the repository's files (git's tracked and untracked ones,
# not the ignored build trees) and, as build/windows, the Windows tree under
# test, which is built already: a page's commands run as they would after
# the build that the page asks for.
#
# With RELEASE_ZIP the page is the one a release ships, and its commands run
# from the top of a fresh copy of the unpacked release instead, as someone
# who holds only the release runs them: its `wine PROGRAM` runs through the
# tree's wine-run.sh (in the tree's prefix, or in $WINEPREFIX when a command
# sets it), which sets the prefix up and keeps the program's streams away
# from this script's pipe, where plain wine would use the caller's prefix.
#
# Which commands run:
# - every line of a ```sh block (a line ending in "\" goes on with the next;
#   lines starting with "#" are comments);
# - a block preceded by <!-- doc-test: skip: WHY --> is not run (it builds
#   the trees, say); <!-- doc-test: status N --> expects the block's last
#   command to end with N; <!-- doc-test: slow --> allows its commands more
#   than 30 seconds each (any other command that takes longer fails, so
#   that long ones are marked); <!-- doc-test: repository --> runs the block
#   from the repository only (it names the build tree) and
#   <!-- doc-test: release --> from a release only (its programs' folder);
#   several directives go on lines of their own;
# - a command that is not in such a block is a failure of its own: an
#   indented code block or an unlabelled fence whose lines read as shell
#   commands must be fenced as ```sh (or ```text when it is no command).
#
# The temporary files and folders the commands make with mktemp go into
# the run's own folder (mktemp is a function of the commands' shell that
# says where), and go with it.  TMPDIR itself stays as it is: Wine keeps its
# server's socket under TMPDIR, and a command run with another one would
# start a second server for the tree's prefix, which nothing ends.
#
# Afterwards every SVG file the commands wrote must be well-formed XML, the
# slots that slotsim runs kept in the prefix's temporary folder are removed,
# and no Wine process of a prefix the commands made may be left.
set -u
src=$(cd "$1" && pwd) || exit 2
tree=$(cd "$2" && pwd) || exit 2
page=$3
release_zip=${4:-}
if [ -n "$release_zip" ]; then
    release_zip=$(cd "$(dirname "$release_zip")" && pwd)/$(basename "$release_zip")
    [ -f "$release_zip" ] || { echo "doc_commands: no release $release_zip"; exit 2; }
    place=release
else
    [ -f "$src/$page" ] || { echo "doc_commands: no page $src/$page"; exit 2; }
    place=repository
fi
. "$src/scripts/wine_servers.sh"

work=$(mktemp -d "${TMPDIR:-/tmp}/vorrin_doc_commands.XXXXXX") || exit 2
clone=$work/clone
mkdir -p "$clone/build" "$work/tmp"
cleanup() {
    local left
    left=$(wine_processes_under "$work")
    if [ -n "$left" ]; then
        awk '{print $1}' <<<"$left" | xargs -r kill -9 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The fresh copy.
if [ "$place" = release ]; then
    # The release's one top folder (vorrin-X.Y.Z) is the copy.
    mkdir -p "$work/unpacked" && unzip -q "$release_zip" -d "$work/unpacked" ||
        { echo "doc_commands: cannot unpack $release_zip"; exit 2; }
    rmdir "$clone/build" "$clone" && mv "$work/unpacked"/* "$clone" ||
        { echo "doc_commands: $release_zip does not hold one folder"; exit 2; }
    [ -f "$clone/$page" ] || { echo "doc_commands: the release does not ship $page"; exit 2; }
elif git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf -) |
        tar -xf - -C "$clone" || { echo "doc_commands: cannot copy the repository"; exit 2; }
else
    (cd "$src" && tar --exclude=./build -cf - .) | tar -xf - -C "$clone" ||
        { echo "doc_commands: cannot copy the repository"; exit 2; }
fi
[ "$place" = repository ] && ln -s "$tree" "$clone/build/windows"

# The page's commands as a script for one shell.
driver=$work/driver.sh
python3 - "$clone/$page" "$page" "$place" >"$driver" <<'PY' || exit 1
import re, shlex, sys
path, page, place = sys.argv[1], sys.argv[2], sys.argv[3]
OTHER = {"repository": "release", "release": "repository"}
lines = open(path, encoding="utf-8").read().split("\n")
COMMAND = re.compile(r"^(\$B/|\$\{?[A-Za-z_]+\}?/|[A-Za-z_][A-Za-z_0-9]*=|scripts/|bench/|build/|tests/|examples/|"
                     r"(slotsim|ctest|cmake|cp|mkdir|ls|rm|cd|wine|wineserver|bash|sh|python3|git|apt-get|sudo)(\s|$))")
problems, out = [], []
out.append('_doc_page=%s' % shlex.quote(page))
directive = {}
in_fence, fence_lang, fence_start, block = False, "", 0, []
prev_blank = True
reported = False  # the indented block at hand has had its problem line
for n, raw in enumerate(lines, 1):
    stripped = raw.strip()
    m = re.match(r"^\s*```\s*([^\s`]*)", raw)
    if in_fence:
        if re.match(r"^\s*```\s*$", raw):
            in_fence = False
            if fence_lang == "sh":
                if "skip" in directive:
                    out.append('echo %s' % shlex.quote("skipped: %s:%d (%s)" % (page, fence_start, directive["skip"])))
                elif OTHER[place] in directive:
                    out.append('echo %s' % shlex.quote("skipped: %s:%d (run from the %s only)"
                                                       % (page, fence_start, OTHER[place])))
                else:
                    cmds, pending, pending_line = [], "", 0
                    for k, text in block:
                        if not pending and (not text.strip() or text.strip().startswith("#")):
                            continue
                        if not pending:
                            pending_line = k
                        if text.rstrip().endswith("\\"):
                            pending += text.rstrip()[:-1] + " "
                            continue
                        cmds.append((pending_line, pending + text))
                        pending = ""
                    if pending:
                        cmds.append((pending_line, pending))
                    for i, (k, c) in enumerate(cmds):
                        want = directive.get("status", 0) if i == len(cmds) - 1 else 0
                        out.append("_doc_run %d %d %d %s" % (k, want, 1 if "slow" in directive else 0, shlex.quote(c)))
            directive = {}
            block = []
        else:
            block.append((n, raw))
        prev_blank = False
        continue
    if m:
        in_fence, fence_lang, fence_start, block = True, m.group(1), n, []
        if not fence_lang:
            problems.append("%s:%d: a fence without a language: say ```sh (a command this test runs) or ```text" % (page, n))
        continue
    d = re.match(r"^\s*<!--\s*doc-test:\s*(skip|status|slow|repository|release)\b:?\s*(.*?)\s*-->\s*$", raw)
    if d:
        if d.group(1) == "status":
            directive["status"] = int(d.group(2))
        else:
            directive[d.group(1)] = d.group(2) or True
        continue
    # A directive belongs to the block right after it (blank lines between).
    if stripped:
        directive = {}
    # An indented code block: four spaces after a blank line (not a list's
    # continuation, which follows its item without a blank line).
    indented = raw.startswith("    ") and prev_blank
    if indented and not reported and COMMAND.match(stripped):
        problems.append("%s:%d: a command in an indented block (%s): fence it as ```sh, so that this test "
                        "runs it, or as ```text when it is no command" % (page, n, stripped[:60]))
        reported = True
    if not indented:
        reported = False
    prev_blank = not stripped or indented
for p in problems:
    out.append("echo %s; _doc_failed=1" % shlex.quote("FAIL: " + p))
print("\n".join(out))
PY

cat >"$work/run.sh" <<'EOF'
# Runs the commands that driver.sh lists (sourced below) in this one shell.
_doc_failed=0
mktemp() { command mktemp -p "$_doc_tmp" "$@"; }
if [ "$_doc_place" = release ]; then
    wine() {
        if [ -n "${WINEPREFIX:-}" ]; then
            VORRIN_WINEPREFIX=$WINEPREFIX "$_doc_tree/wine-run.sh" "$@"
        else
            "$_doc_tree/wine-run.sh" "$@"
        fi
    }
fi
_doc_run() {
    local _doc_line=$1 _doc_want=$2 _doc_slow=$3 _doc_cmd=$4 _doc_rc _doc_t0=$SECONDS
    [ "$_doc_failed" = 0 ] || return 0
    echo "+ $_doc_page:$_doc_line: $_doc_cmd"
    eval "$_doc_cmd" </dev/null
    _doc_rc=$?
    local _doc_took=$((SECONDS - _doc_t0))
    echo "= $_doc_page:$_doc_line: exit status $_doc_rc after $_doc_took s"
    if [ "$_doc_rc" -ne "$_doc_want" ]; then
        echo "FAIL: $_doc_page:$_doc_line: exit status $_doc_rc, expected $_doc_want: $_doc_cmd"
        _doc_failed=1
    elif [ "$_doc_slow" = 0 ] && [ "$_doc_took" -gt 30 ]; then
        echo "FAIL: $_doc_page:$_doc_line: took $_doc_took s; mark its block <!-- doc-test: slow -->"
        _doc_failed=1
    fi
    return 0
}
EOF
log=$work/output.txt
(
    cd "$clone" || exit 2
    _doc_tmp=$work/tmp
    _doc_place=$place
    _doc_tree=$tree
    . "$work/run.sh"
    . "$driver"
    exit "$_doc_failed"
) 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

# Every picture the commands drew is well-formed XML.
while IFS= read -r -d '' svg; do
    if ! python3 -c 'import sys, xml.etree.ElementTree as E; E.parse(sys.argv[1])' "$svg" 2>"$work/svg.err"; then
        echo "FAIL: ${svg#$clone/} is no well-formed XML: $(cat "$work/svg.err")"
        status=1
    else
        echo "ok: ${svg#$clone/} is well-formed XML"
    fi
done < <(find "$clone" -name '*.svg' -newer "$driver" -print0)

# The slots that slotsim run kept (after a quit, a kill) are named in their
# summaries with their Linux paths; only those go.
grep -o '^  slot: .* (/[^)]*/slotsim_[^)/]*) kept' "$log" | sed 's/.* (\(\/[^)]*\)) kept$/\1/' | while read -r slot; do
    case $slot in */Temp/slotsim_*) rm -rf "$slot" ;; esac
done

# A Wine prefix that the commands made (under the copy's temporary folder)
# must have no process left once they are done.
deadline=$((SECONDS + 30))
while [ -n "$(wine_processes_under "$work")" ] && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
left=$(wine_processes_under "$work")
if [ -n "$left" ]; then
    echo "FAIL: processes of a Wine prefix the commands made are still running:"
    sed 's/^/    /' <<<"$left"
    status=1
fi
[ "$status" -eq 0 ] && echo "doc_commands: $page: every command ran as written, from the $place"
exit "$status"
