#!/bin/bash
# Turnaround between tasks: vorrin.exe runs a job of N tasks that each write
# the wall clock and exit at once, under slotsim with Wine.  The gaps between
# consecutive task starts are the runner's per-task overhead (with process
# creation, about 0.1 s under Wine, in it).  Prints their median, mean and
# largest value.  Goal under Wine: a median of at most 0.25 s.
#
# Usage: bench/turnaround.sh [BUILD_DIR] [N]
#   BUILD_DIR  a configured and built Windows tree (default build/windows;
#              needs vorrin, slotsim and vorrin_fixture: `ninja -C BUILD_DIR
#              vorrin slotsim vorrin_fixture` or the bench_turnaround target)
#   N          number of tasks (default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
n=${2:-20}

. "$root/bench/wine_bench.sh"
bench_tree turnaround "$build" runner/vorrin.exe tools/slotsim/slotsim.exe tests/vorrin_fixture.exe

bench_work
bench_slot "$build"
{
    echo "<job_desc>"
    for _ in $(seq 1 "$n"); do
        echo "    <task><application>vorrin_fixture.exe</application><command_line>stamp starts.txt</command_line></task>"
    done
    echo "</job_desc>"
} > "$work/slot/job.xml"

start=$(date +%s.%N)
"$build/wine-run.sh" "$build/tools/slotsim/slotsim.exe" --slot "Z:$work/slot" --quiet \
    --json "Z:$work/events.json" --timeout $((n * 10 + 60)) -- "$build/runner/vorrin.exe"
end=$(date +%s.%N)
grep '"event":"exit"' "$work/events.json"
starts=$(grep -c . "$work/slot/starts.txt" || true)
[ "$starts" -eq "$n" ] || { echo "turnaround: $starts of $n tasks started" >&2; exit 1; }

# The gaps between consecutive starts, sorted, then their figures.
sort -n "$work/slot/starts.txt" | awk 'NR > 1 { print $1 - prev } { prev = $1 }' | sort -g |
    awk -v n="$n" -v start="$start" -v end="$end" -v cores="$(nproc)" '
    { gap[NR] = $1; sum += $1 }
    END {
        m = NR
        median = (m % 2) ? gap[(m + 1) / 2] : (gap[m / 2] + gap[m / 2 + 1]) / 2
        printf "turnaround: %d tasks, %d gaps between starts: median %.3f s, mean %.3f s, largest %.3f s\n",
               n, m, median, sum / m, gap[m]
        printf "turnaround: whole run %.1f s under slotsim (start-up and the 2 s finish included); %d cores\n",
               end - start, cores
    }'
