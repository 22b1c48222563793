#!/bin/bash
# The runner's own CPU use while one task runs: vorrin.exe runs a job of one
# task that sleeps, under slotsim with Wine, and the runner process's CPU
# seconds (user + system, as Linux accounts the Wine process, all its threads
# included) are read from /proc at two moments SECONDS apart once start-up is
# over.  Prints CPU seconds / wall seconds as a percentage of one core.
#
# Usage: bench/runner_cpu.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a configured and built Windows tree (default build/windows;
#              needs vorrin, slotsim and vorrin_fixture: `ninja -C BUILD_DIR
#              vorrin slotsim vorrin_fixture` or the bench_runner_cpu target)
#   SECONDS    length of the measured window (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
seconds=${2:-60}
settle=5

for f in runner/vorrin.exe tools/slotsim/slotsim.exe tests/vorrin_fixture.exe; do
    [ -f "$build/$f" ] || { echo "runner_cpu: $build/$f is missing; build it first" >&2; exit 2; }
done
"$build/wine-run.sh" --prepare-only

work=$(mktemp -d /tmp/vorrin-bench.XXXXXX)
trap 'kill "$sim" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/slot" "$work/bin"
# A copy under a name of its own, so that the process is found without doubt.
cp "$build/runner/vorrin.exe" "$work/bin/vorrin_cpu_bench.exe"
cp "$build/tests/vorrin_fixture.exe" "$work/slot/"
cat > "$work/slot/job.xml" <<JOB
<job_desc>
    <task>
        <application>vorrin_fixture.exe</application>
        <command_line>sleep $((seconds + settle + 3))</command_line>
    </task>
</job_desc>
JOB

"$build/wine-run.sh" "$build/tools/slotsim/slotsim.exe" --slot "Z:$work/slot" --quiet \
    --json "Z:$work/events.json" --timeout $((seconds + 120)) -- "Z:$work/bin/vorrin_cpu_bench.exe" &
sim=$!

# The Linux process of the runner: its command line names the copy.
pid=""
for _ in $(seq 1 200); do
    for p in /proc/[0-9]*; do
        if { tr '\0' ' ' < "$p/cmdline"; } 2>/dev/null | grep -q "${work##*/}.bin.vorrin_cpu_bench.exe"; then
            pid=${p#/proc/}
            break 2
        fi
    done
    sleep 0.1
done
[ -n "$pid" ] || { echo "runner_cpu: the runner process did not appear" >&2; exit 1; }

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

sleep "$settle"
c1=$(cpu_ticks "$pid"); t1=$(date +%s.%N)
sleep "$seconds"
c2=$(cpu_ticks "$pid"); t2=$(date +%s.%N)
wait "$sim" || true

awk -v c1="$c1" -v c2="$c2" -v t1="$t1" -v t2="$t2" -v hz="$ticks" -v total="$c2" 'BEGIN {
    cpu = (c2 - c1) / hz; wall = t2 - t1;
    printf "runner CPU: %.2f s in %.1f s of wall time = %.3f %% of one core (start-up included: %.2f s)\n",
           cpu, wall, 100 * cpu / wall, total / hz
}'
grep -q '"event":"exit"' "$work/events.json" && grep '"event":"exit"' "$work/events.json"
