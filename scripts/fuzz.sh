#!/bin/bash
# Runs every fuzz target for a bounded time, all at once.
# Usage: scripts/fuzz.sh [SECONDS]   (default 30).
#        scripts/fuzz.sh --help | -h  this text, nothing else
#
# Every fuzz/fuzz_*.cpp is a target that must have been built in build/fuzz
# and must have run at least VORRIN_FUZZ_MIN_RUNS inputs (default 1000); a
# target that is missing, did not run, ran too few inputs or found something
# fails the call.  One line per target gives its count of inputs.
. "$(dirname "$0")/usage.sh" "$@"
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
min_runs=${VORRIN_FUZZ_MIN_RUNS:-1000}
bin="$root/build/fuzz/fuzz"
work="$root/build/fuzz/runs"
mkdir -p "$work"

names=()
for src in "$root"/fuzz/fuzz_*.cpp; do
    [ -e "$src" ] && names+=("$(basename "$src" .cpp)")
done
if [ ${#names[@]} -eq 0 ]; then
    echo "fuzz: PROBLEM no fuzz targets in $root/fuzz"; exit 1
fi

failed=0
pids=()
started=()
for n in "${names[@]}"; do
    t="$bin/$n"
    if [ ! -x "$t" ]; then
        echo "fuzz: $n: PROBLEM not built ($t is missing)"
        failed=1
        continue
    fi
    corpus="$work/$n/corpus"
    mkdir -p "$corpus" "$work/$n/artifacts"
    seeds="$root/fuzz/corpus/$n"
    [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null
    ( cd "$work/$n" && "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/$n/artifacts/" "$corpus" >"$work/$n/log.txt" 2>&1 ) &
    pids+=($!)
    started+=("$n")
done
for i in "${!pids[@]}"; do
    n=${started[$i]}
    log="$work/$n/log.txt"
    wait "${pids[$i]}"
    rc=$?
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)
    if [ $rc -ne 0 ]; then
        echo "fuzz: $n: FINDING or crash (exit $rc) after ${runs:-?} inputs, see $log"
        tail -40 "$log"
        failed=1
    elif [ -z "$runs" ]; then
        echo "fuzz: $n: PROBLEM no count of inputs in $log (did it run?)"
        tail -20 "$log"
        failed=1
    elif [ "$runs" -lt "$min_runs" ]; then
        echo "fuzz: $n: PROBLEM only $runs inputs in ${secs}s (at least $min_runs expected)"
        failed=1
    else
        echo "fuzz: $n: no finding in ${secs}s ($runs inputs)"
    fi
done
exit $failed
