#!/bin/bash
# Launch checks of a large job: vorrin.exe reads a job of N tasks and checks
# every launch before the first task starts, under slotsim with Wine.  The
# tasks share one application (the usual case, checked once) or each have
# their own (DISTINCT, checked one by one, each a missing program: left to
# its launch).  Prints the seconds from vorrin's start to its "starting"
# line (reading job.xml) and from there to the first "running" line (the
# checks); the first task then ends the run.  Goals under Wine: the checks
# of 2 000 000 shared tasks in under 10 s, and time that grows linearly with
# N (twice the tasks, about twice the seconds).
#
# Usage: bench/launch_checks.sh [BUILD_DIR] [N] [shared|distinct]
#   BUILD_DIR  a configured and built Windows tree (default build/windows;
#              needs vorrin, slotsim and vorrin_fixture: `ninja -C BUILD_DIR
#              vorrin slotsim vorrin_fixture`)
#   N          number of tasks after the first (default 200000)
#   shared     every task names the same application (default); distinct:
#              every task its own
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
n=${2:-200000}
kind=${3:-shared}
case "$kind" in shared|distinct) ;; *) echo "launch_checks: shared or distinct, not $kind" >&2; exit 2 ;; esac

. "$root/bench/wine_bench.sh"
bench_tree launch_checks "$build" runner/vorrin.exe tools/slotsim/slotsim.exe tests/vorrin_fixture.exe

bench_work
bench_slot "$build"
# The first task exits with 3: the run ends with 195 right after the checks.
awk -v n="$n" -v kind="$kind" 'BEGIN {
    print "<job_desc>"
    print "<task><application>vorrin_fixture.exe</application><command_line>exit 3</command_line></task>"
    for (i = 0; i < n; i++) {
        app = kind == "shared" ? "vorrin_fixture.exe" : "app_" i ".exe"
        print "<task><application>" app "</application><command_line>exit 0</command_line></task>"
    }
    print "</job_desc>"
}' > "$work/slot/job.xml"

start=$(date +%s.%N)
"$build/wine-run.sh" "$build/tools/slotsim/slotsim.exe" --slot "Z:$work/slot" --quiet \
    --json "Z:$work/events.json" --timeout 1800 -- "$build/runner/vorrin.exe" || true
end=$(date +%s.%N)
grep -q '"signed_code":195' "$work/events.json" ||
    { echo "launch_checks: the run did not end with the first task's 195:" >&2; grep '"event":"exit"' "$work/events.json" >&2; exit 1; }

# Seconds of the day of the log lines (HH:MM:SS, whole seconds): the start
# of vorrin is slotsim's start event.
secs() { awk -F'[: ]' '{ print $1 * 3600 + $2 * 60 + $3; exit }'; }
starting=$(grep ' vorrin: starting' "$work/slot/stderr.txt" | secs)
running=$(grep -m1 ' vorrin: running ' "$work/slot/stderr.txt" | secs)
awk -v n="$n" -v kind="$kind" -v a="$starting" -v b="$running" -v start="$start" -v end="$end" -v cores="$(nproc)" \
    'BEGIN {
        printf "launch_checks: %d %s tasks: checks %d s (whole seconds of the log), whole run %.1f s under slotsim; %d cores\n",
               n + 1, kind, b - a, end - start, cores
    }'
