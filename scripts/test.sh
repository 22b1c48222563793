#!/bin/bash
# The whole test suite on a fresh machine: installs what is missing, builds
# the three trees, runs the Windows tests under Wine and the native tests
# (both with ctest, in parallel), then every fuzz target for 30 seconds.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

scripts/setup.sh || exit 1
scripts/build.sh windows native fuzz || exit 1

jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4
status=0
summary=()

run_ctest() {
    local tree=$1
    local log="build/$tree/ctest.log"
    # Under heavy parallel load Wine now and then fails a process start
    # (ERROR_INTERNAL_ERROR) or stalls one at start-up; a test that fails is
    # run once more, and the ones that needed it are named in the summary.
    ctest --test-dir "build/$tree" -j "$jobs" --output-on-failure --timeout 600 \
        --repeat until-pass:2 2>&1 | tee "$log"
    local rc=${PIPESTATUS[0]}
    local again
    again=$(grep -E 'Test +#[0-9]+: .*(\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception)' "$log" \
        | sed -E 's/.*Test +#[0-9]+: ([^ ]+).*/\1/' | sort -u | tr '\n' ' ')
    [ -n "$again" ] && summary+=("$tree: run twice after a first failure: $again")
    [ "$rc" -ne 0 ] && status=1
    local line f n
    line=$(grep -oE '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
    if [ -n "$line" ]; then
        f=$(echo "$line" | awk '{print $1}'); n=$(echo "$line" | awk '{print $6}')
    else
        f=0; n=0; [ "$rc" -ne 0 ] && f=1
    fi
    summary+=("$tree: $((n - f)) passed, $f failed")
    passed=$((passed + n - f))
    failed=$((failed + f))
}

passed=0
failed=0
build/windows/wine-run.sh --prepare-only
run_ctest windows
run_ctest native
WINEPREFIX="$root/build/windows/wineprefix" wineserver -k >/dev/null 2>&1 || true

if scripts/fuzz.sh 30; then fuzz="fuzz: no findings"; else fuzz="fuzz: FINDINGS"; status=1; failed=$((failed + 1)); fi

echo
printf '%s\n' "${summary[@]}" "$fuzz"
echo "total: $passed passed, $failed failed"
exit $status
