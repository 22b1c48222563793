#!/bin/bash
# The runner's own CPU use while one task runs: vorrin.exe runs a job of one
# task that sleeps, under slotsim with Wine, and the CPU time of vorrin's own
# Linux process (every thread of it, from /proc/PID/task/*/schedstat, to the
# nanosecond) is read at two moments SECONDS apart once start-up is over.
# Prints CPU seconds / wall seconds as a percentage of one core.
#
# The Wine server works for vorrin too (every wait, every system list), and
# its time is in no process of vorrin's.  The server serves every program of
# the prefix at once, so its share is measured by difference: the same
# window is measured a second time with slotsim running the task's program
# directly, without vorrin, and the server's extra time in the first window
# is vorrin's share.  Other programs of the same prefix (a test run) blur
# that figure: run this on an idle machine, or give it a prefix of its own
# (VORRIN_WINEPREFIX=DIR; made on first use, a few seconds).
#
# Usage: bench/runner_cpu.sh [BUILD_DIR] [SECONDS]
#   BUILD_DIR  a configured and built Windows tree (default build/windows;
#              needs vorrin, slotsim and vorrin_fixture: `ninja -C BUILD_DIR
#              vorrin slotsim vorrin_fixture` or the bench_runner_cpu target)
#   SECONDS    length of each measured window (default 60)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
seconds=${2:-60}
settle=5

. "$root/bench/wine_bench.sh"
bench_tree runner_cpu "$build" runner/vorrin.exe tools/slotsim/slotsim.exe tests/vorrin_fixture.exe
# The prefix that wine-run.sh uses, and the server that serves it: Wine
# names the server's directory after the prefix's device and inode, and the
# server runs in it.
default_prefix=$(sed -n 's/^export WINEPREFIX="\${VORRIN_WINEPREFIX:-\(.*\)}"$/\1/p' "$build/wine-run.sh")
prefix=${VORRIN_WINEPREFIX:-$default_prefix}
server_dir=$(printf 'server-%x-%x' $(stat -c '%d %i' "$prefix"))
server_pid() {
    local s
    for s in $(pgrep -x wineserver64 || true) $(pgrep -x wineserver || true); do
        case "$(readlink "/proc/$s/cwd" 2>/dev/null)" in */"$server_dir") echo "$s"; return;; esac
    done
}

work=$(mktemp -d /tmp/vorrin-bench.XXXXXX)
sim=""
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir "$work/bin"
# Copies under names of their own, so that the processes are found without
# doubt: a Wine process's command line begins with its program's path,
# and slotsim's own command line names vorrin's copy further on.
cp "$build/runner/vorrin.exe" "$work/bin/vorrin_cpu_bench.exe"
cp "$build/tests/vorrin_fixture.exe" "$work/bin/fixture_cpu_bench.exe"
task_words="sleep $((seconds + settle + 3))"

# The Linux process whose command line's first word ends in name.
find_process() {
    local name=$1 p first
    for p in /proc/[0-9]*; do
        first=$({ tr '\0' '\n' < "$p/cmdline"; } 2>/dev/null | head -n 1) || continue
        case "$first" in *"$name") echo "${p#/proc/}"; return;; esac
    done
}
# CPU nanoseconds of every thread of a process, as the kernel counts them.
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f", s }'; }
# CPU clock ticks of the whole process (threads that ended included).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# One window: runs slotsim with the program (vorrin, or the task's program
# alone), waits for the process named, then reads it and the server at two
# moments.  Sets w_proc_ns, w_server_ns, w_wall, w_total_ticks.
window() {
    local slot=$1 program=$2 name=$3 pid="" srv t1 t2 c1 c2 s1 s2
    shift 3
    "$build/wine-run.sh" "$build/tools/slotsim/slotsim.exe" --slot "Z:$slot" --quiet \
        --json "Z:$slot.json" --timeout $((seconds + 120)) -- "Z:$program" "$@" &
    sim=$!
    for _ in $(seq 1 200); do
        pid=$(find_process "$name")
        [ -n "$pid" ] && break
        sleep 0.1
    done
    [ -n "$pid" ] || { echo "runner_cpu: $name did not appear" >&2; exit 1; }
    srv=$(server_pid)
    [ -n "$srv" ] || { echo "runner_cpu: no Wine server runs for $prefix" >&2; exit 1; }
    sleep "$settle"
    c1=$(cpu_ns "$pid"); s1=$(cpu_ns "$srv"); t1=$(date +%s.%N)
    sleep "$seconds"
    c2=$(cpu_ns "$pid"); s2=$(cpu_ns "$srv"); t2=$(date +%s.%N)
    w_total_ticks=$(cpu_ticks "$pid")
    w_proc_ns=$((c2 - c1)); w_server_ns=$((s2 - s1))
    w_wall=$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')
    wait "$sim" || true
    sim=""
}

mkdir "$work/slot"
cp "$work/bin/fixture_cpu_bench.exe" "$work/slot/"
cat > "$work/slot/job.xml" <<JOB
<job_desc>
    <task>
        <application>fixture_cpu_bench.exe</application>
        <command_line>$task_words</command_line>
    </task>
</job_desc>
JOB
window "$work/slot" "$work/bin/vorrin_cpu_bench.exe" vorrin_cpu_bench.exe
runner_ns=$w_proc_ns; runner_wall=$w_wall; server_with=$w_server_ns; total_ticks=$w_total_ticks
grep -q '"event":"exit"' "$work/slot.json" || { echo "runner_cpu: vorrin did not end" >&2; exit 1; }
grep '"event":"exit"' "$work/slot.json"

mkdir "$work/base"
window "$work/base" "$work/bin/fixture_cpu_bench.exe" fixture_cpu_bench.exe $task_words
server_without=$w_server_ns; base_wall=$w_wall

awk -v ns="$runner_ns" -v wall="$runner_wall" -v with="$server_with" -v without="$server_without" \
    -v bwall="$base_wall" -v ticks="$total_ticks" -v hz="$(getconf CLK_TCK)" -v cores="$(nproc)" 'BEGIN {
    cpu = ns / 1e9
    share = with / 1e9 / wall - without / 1e9 / bwall
    printf "runner CPU: %.4f s in %.1f s of wall time = %.4f %% of one core (vorrin.exe itself, every thread; start-up included: %.2f s)\n",
           cpu, wall, 100 * cpu / wall, ticks / hz
    printf "wine server: %.4f %% of one core with vorrin, %.4f %% without: vorrin'"'"'s share about %.4f %%\n",
           100 * with / 1e9 / wall, 100 * without / 1e9 / bwall, 100 * share
    printf "together: about %.4f %% of one core; %d cores\n", 100 * (cpu / wall + share), cores
}'
