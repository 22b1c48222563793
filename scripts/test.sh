#!/bin/bash
# The whole test suite on a fresh machine: installs what is missing, builds
# the three trees, runs the Windows tests under Wine and the native tests
# (both with ctest, in parallel), then every fuzz target for 30 seconds.
#
# A test that fails once fails the run: nothing is run a second time.  Each
# tree must run every test program that tests/programs.txt lists for it.  A
# test that skips itself is named in the summary; with VORRIN_CI=1 (set by
# .ci/run, where the set-up has installed everything the tests need) a skip
# is a failure too.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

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

if ! build/windows/wine-run.sh --prepare-only; then
    summary+=("windows: PROBLEM the Wine prefix could not be set up")
    status=1
    failed=$((failed + 1))
fi
run_ctest windows
run_ctest native
# Every prefix of the run (the registry tests have one of their own) gets
# its server stopped, and with it whatever a test may have left running.
for prefix in "$root"/build/windows/wineprefix*; do
    [ -d "$prefix" ] && WINEPREFIX="$prefix" wineserver -k >/dev/null 2>&1
done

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
