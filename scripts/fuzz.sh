#!/bin/bash
# Runs every fuzz target of build/fuzz for a bounded time, all at once.
# Usage: scripts/fuzz.sh [SECONDS]   (default 30).  Fails on any finding.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-30}
bin="$root/build/fuzz/fuzz"
work="$root/build/fuzz/runs"
mkdir -p "$work"
targets=$(ls "$bin"/fuzz_* 2>/dev/null | grep -v '\.' || true)
if [ -z "$targets" ]; then
    echo "fuzz: no fuzz targets built"; exit 0
fi
pids=()
names=()
for t in $targets; do
    n=$(basename "$t")
    corpus="$work/$n/corpus"
    mkdir -p "$corpus" "$work/$n/artifacts"
    seeds="$root/fuzz/corpus/$n"
    [ -d "$seeds" ] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null
    ( cd "$work/$n" && "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/$n/artifacts/" "$corpus" >"$work/$n/log.txt" 2>&1 ) &
    pids+=($!)
    names+=("$n")
done
failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        echo "fuzz: ${names[$i]}: no finding in ${secs}s ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/${names[$i]}/log.txt" | awk '{print $2}') runs)"
    else
        echo "fuzz: ${names[$i]}: FINDING, see $work/${names[$i]}/log.txt"
        tail -40 "$work/${names[$i]}/log.txt"
        failed=1
    fi
done
exit $failed
