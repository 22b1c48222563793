#!/bin/bash
# What following a task costs it: vorrin.exe, under slotsim with Wine, runs
# a job whose tasks do the same work each twice, once followed by vorrin's
# debugger and once with <no_debugger/>, in alternating order, ROUNDS times:
# a task that throws and catches COUNT C++ exceptions (each one a
# first-chance exception, which the debugger gets and hands back), and an
# ordinary task of MILLIONS million rounds of arithmetic.  Prints the median
# time per exception and the median compute time both ways.
#
# Usage: bench/first_chance.sh [BUILD_DIR] [COUNT] [MILLIONS] [ROUNDS]
#   BUILD_DIR  a configured and built Windows tree (default build/windows;
#              needs vorrin, slotsim and vorrin_fixture: `ninja -C BUILD_DIR
#              vorrin slotsim vorrin_fixture` or the bench_first_chance target)
#   COUNT      exceptions per throwing task (default 2000)
#   MILLIONS   rounds of the ordinary task, in millions (default 1000)
#   ROUNDS     pairs of each (default 5)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
count=${2:-2000}
millions=${3:-1000}
rounds=${4:-5}

. "$root/bench/wine_bench.sh"
bench_tree first_chance "$build" runner/vorrin.exe tools/slotsim/slotsim.exe tests/vorrin_fixture.exe

bench_work
bench_slot "$build"
task() {  # task ACTIONS [no_debugger]
    echo "    <task>${2:+<no_debugger/>}<application>vorrin_fixture.exe</application><command_line>$1</command_line></task>"
}
{
    echo "<job_desc>"
    for r in $(seq 1 "$rounds"); do
        # Which way goes first alternates, so that a drift of the machine's
        # speed falls on both alike.
        if [ $((r % 2)) -eq 1 ]; then
            task "throw $count throw_followed_$r.txt"; task "throw $count throw_alone_$r.txt" 1
            task "compute $millions compute_followed_$r.txt"; task "compute $millions compute_alone_$r.txt" 1
        else
            task "throw $count throw_alone_$r.txt" 1; task "throw $count throw_followed_$r.txt"
            task "compute $millions compute_alone_$r.txt" 1; task "compute $millions compute_followed_$r.txt"
        fi
    done
    echo "</job_desc>"
} > "$work/slot/job.xml"

"$build/wine-run.sh" "$build/tools/slotsim/slotsim.exe" --slot "Z:$work/slot" --quiet \
    --json "Z:$work/events.json" --timeout 3600 -- "$build/runner/vorrin.exe"
grep '"event":"exit"' "$work/events.json"

median() {  # median of the numbers in the files named
    cat "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
tf=$(median "$work"/slot/throw_followed_*.txt)
ta=$(median "$work"/slot/throw_alone_*.txt)
cf=$(median "$work"/slot/compute_followed_*.txt)
ca=$(median "$work"/slot/compute_alone_*.txt)
awk -v tf="$tf" -v ta="$ta" -v cf="$cf" -v ca="$ca" -v n="$count" -v m="$millions" -v r="$rounds" 'BEGIN {
    printf "first_chance: %d C++ exceptions thrown and caught: %.1f us each followed, %.1f us each with <no_debugger/> (median of %d)\n",
           n, 1e6 * tf / n, 1e6 * ta / n, r
    printf "first_chance: %d million rounds of arithmetic: %.3f s followed, %.3f s with <no_debugger/>: %+.1f %% (median of %d)\n",
           m, cf, ca, 100 * (cf - ca) / ca, r
}'
echo "first_chance: $(nproc) cores; $(cut -d' ' -f1-3 /proc/loadavg) load average at the end"
