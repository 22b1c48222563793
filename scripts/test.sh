#!/bin/bash
# The whole test suite on a fresh machine: installs what is missing, builds
# the three trees, runs the Windows tests under Wine and the native tests
# (both with ctest, in parallel), then every fuzz target for 30 seconds; it
# also checks the folders' include graph (scripts/import_graph.py), that the
# product makes no ANSI call of the system (scripts/ansi_calls.py) and that
# no Wine process of the run outlives it.
#
# A test that fails once fails the run: nothing is run a second time.  Each
# tree must run every test program that tests/programs.txt lists for it.  A
# test that skips itself is named in the summary; with VORRIN_CI=1 (set by
# .ci/run, where the set-up has installed everything the tests need) a skip
# is a failure too.
#
# Usage: scripts/test.sh              (no options)
#        scripts/test.sh --help | -h  this text, nothing else
. "$(dirname "$0")/usage.sh" "$@"
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/wine_servers.sh

# Every Wine prefix of the run (the registry tests have one of their own)
# gets its server stopped, and with it whatever a test may have left
# running, however the run ends.
stop_run_wine() {
    local prefixes
    mapfile -t prefixes < <(wine_prefixes_of "$root/build/windows")
    [ ${#prefixes[@]} -gt 0 ] && stop_wine_servers "${prefixes[@]}"
}
trap stop_run_wine EXIT
# bash runs the EXIT trap by itself on an interrupt; these make the other
# signals that end a run go through it too.
trap 'exit 129' HUP
trap 'exit 143' TERM

scripts/setup.sh || exit 1
scripts/build.sh windows native fuzz || exit 1

jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4
skip_flag=()
[ "${VORRIN_CI:-0}" = 1 ] && skip_flag=(--skips-fail)
status=0
summary=()
passed=0
failed=0
skipped=0

run_ctest() {
    local tree=$1
    local dir="build/$tree"
    rm -f "$dir/results.xml"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 --no-tests=error \
        --output-junit results.xml 2>&1 | tee "$dir/ctest.log"
    local rc=${PIPESTATUS[0]}
    [ "$rc" -ne 0 ] && status=1
    ctest --test-dir "$dir" --show-only=json-v1 >"$dir/tests.json" 2>"$dir/tests.json.log"
    local report
    report=$(python3 scripts/test_summary.py "$tree" "$dir/results.xml" "$dir/tests.json" \
        tests/programs.txt "${skip_flag[@]}")
    [ $? -ne 0 ] && status=1
    summary+=("$(grep -v '^counts ' <<<"$report")")
    local p f s problems
    read -r _ p f s problems < <(grep '^counts ' <<<"$report")
    # A ctest that failed without a failed test (it could not start, say)
    # still counts as one failure.
    if [ "$rc" -ne 0 ] && [ "${f:-0}" -eq 0 ] && [ "${problems:-0}" -eq 0 ]; then
        summary+=("$tree: PROBLEM ctest ended with status $rc")
        problems=1
    fi
    passed=$((passed + ${p:-0}))
    failed=$((failed + ${f:-0} + ${problems:-1}))
    skipped=$((skipped + ${s:-0}))
    [ "${skip_flag[*]}" ] && failed=$((failed + ${s:-0}))
}

# The folders' include graph: no include into the own layer or upwards, and
# README.md's copy of the graph current.
imports=$(python3 scripts/import_graph.py --check-readme)
imports_rc=$?
echo "$imports"
if [ $imports_rc -ne 0 ]; then
    bad=$(grep '^PROBLEM' <<<"$imports")
    [ -n "$bad" ] || bad="PROBLEM scripts/import_graph.py ended with status $imports_rc"
    summary+=("$(sed 's/^/imports: /' <<<"$bad")")
    status=1
    failed=$((failed + $(wc -l <<<"$bad")))
fi

# No ANSI file, path, process, registry, module or window-text call in the
# product: inside vorrin every text is UTF-8 and goes to the system in UTF-16.
ansi=$(python3 scripts/ansi_calls.py)
ansi_rc=$?
echo "$ansi"
if [ $ansi_rc -ne 0 ]; then
    bad=$(grep '^PROBLEM' <<<"$ansi")
    [ -n "$bad" ] || bad="PROBLEM scripts/ansi_calls.py ended with status $ansi_rc"
    summary+=("$(sed 's/^/ansi calls: /' <<<"$bad")")
    status=1
    failed=$((failed + $(wc -l <<<"$bad")))
fi

if ! build/windows/wine-run.sh --prepare-only; then
    summary+=("windows: PROBLEM the Wine prefix could not be set up")
    status=1
    failed=$((failed + 1))
fi
run_ctest windows
run_ctest native
# The Windows tests are over: their servers end here, and nothing of any
# prefix in the build trees may outlive them.
stop_run_wine
left=$(wine_processes_under "$root/build")
if [ -n "$left" ]; then
    summary+=("wine: PROBLEM processes of the run's Wine prefixes still running after their servers were stopped:"
              "$(sed 's/^/    /' <<<"$left")")
    status=1
    failed=$((failed + 1))
fi

scripts/fuzz.sh 30 | tee build/fuzz/fuzz.log
if [ "${PIPESTATUS[0]}" -eq 0 ]; then
    fuzz="fuzz: no findings"
else
    fuzz="fuzz: FAILED ($(grep -cE 'FINDING|PROBLEM' build/fuzz/fuzz.log) problems, see above)"
    status=1
    failed=$((failed + 1))
fi

echo
printf '%s\n' "${summary[@]}" "$fuzz"
echo "total: $passed passed, $failed failed, $skipped skipped"
exit $status
