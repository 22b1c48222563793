#!/bin/bash
# How long crash reports take, for each kind of crash of
# tests/fixtures/crash_kinds.h, TRIES times each, three ways: crashapp run
# alone (its report written inside it: the seconds from its start to its
# end), crashapp as a task of vorrin.exe under slotsim (the report written
# from outside: the seconds vorrin's line after the report gives) and
# vorrin_fixture, which links nothing of the diagnostics, the same way.
# Prints a table of the median and the largest figure of each, with the
# exit status seen, and a line for every run that gave no whole report.
#
# Usage: bench/crash_reports.sh [BUILD_DIR] [TRIES] [KIND...]
#   BUILD_DIR  a configured and built Windows tree (default build/windows;
#              needs vorrin, slotsim, vorrin_fixture and crashapp)
#   TRIES      runs of each kind each way (default 10)
#   KIND       the kinds to run (default: all of the table below)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
tries=${2:-10}
shift 2 2>/dev/null || shift $#
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(worker_av heap_lock_av heap_busy_av heap_churn_av heap_overrun_free
    number_threads_av abort abort_worker sigabrt pure_virtual foreign_stack smash_worker
    stack_overflow_main cpp_runtime_error_worker)

. "$root/bench/wine_bench.sh"
bench_tree crash_reports "$build" runner/vorrin.exe tools/slotsim/slotsim.exe tests/vorrin_fixture.exe \
    tests/fixtures/crashapp.exe
bench_work
crashapp="$build/tests/fixtures/crashapp.exe"
fixture="$build/tests/vorrin_fixture.exe"

stats() {  # stats FILE: "median max" of its numbers, "-" when empty
    sort -g "$1" | awk '{ v[NR] = $1 } END { if (!NR) { print "- -"; exit }
        m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f %.2f\n", m, v[NR] }'
}

alone() {  # alone KIND: crashapp on its own in a fresh directory
    local d="$work/alone_$1_$2"; mkdir "$d"
    local t0 t1 rc=0
    t0=$(date +%s.%N)
    (cd "$d" && "$build/wine-run.sh" "$crashapp" "$1" >/dev/null 2>&1) || rc=$?
    t1=$(date +%s.%N)
    if tail -c 20 "$d/stderr.txt" 2>/dev/null | grep -q "Exiting..."; then
        echo "$t1 - $t0" | bc >> "$work/alone_$1.times"
    else
        echo "crash_reports: $1 alone, run $2: no whole report (exit status's low byte $rc)" >&2
    fi
    echo "$rc" >> "$work/alone_$1.codes"
}

under_vorrin() {  # under_vorrin WAY KIND RUN: one task of crashapp or the fixture
    local d="$work/$1_$2_$3"; mkdir -p "$d/slot"
    local app="$crashapp" line="$2"
    if [ "$1" = plain ]; then app="$fixture"; line="fault $2"; fi
    printf '<job_desc><task><application>Z:%s</application><command_line>%s</command_line></task></job_desc>\n' \
        "$(echo "$app" | tr / '\\\\')" "$line" > "$d/slot/job.xml"
    "$build/wine-run.sh" "$build/tools/slotsim/slotsim.exe" --slot "Z:$d/slot" --quiet --json "Z:$d/events.json" \
        --timeout 300 -- "$build/runner/vorrin.exe" >/dev/null 2>&1 || true
    local took
    took=$(grep -o 'took [0-9.]* s; the process ends with 0x[0-9a-f]*' "$d/slot/stderr.txt" | head -1 || true)
    if [ -n "$took" ]; then
        echo "$took" | awk '{ print $2 }' >> "$work/$1_$2.times"
        echo "$took" | awk '{ print $NF }' >> "$work/$1_$2.codes"
    else
        echo "crash_reports: $2 under vorrin ($1), run $3: no report from outside" >&2
    fi
}

for kind in "${kinds[@]}"; do
    : > "$work/alone_$kind.times"; : > "$work/crashapp_$kind.times"; : > "$work/plain_$kind.times"
    : > "$work/alone_$kind.codes"; : > "$work/crashapp_$kind.codes"; : > "$work/plain_$kind.codes"
    for i in $(seq 1 "$tries"); do
        alone "$kind" "$i"
        under_vorrin crashapp "$kind" "$i"
        under_vorrin plain "$kind" "$i"
    done
done

printf "%-26s %-24s %-24s %-24s\n" "kind ($tries runs each)" "alone: median max s" "vorrin, crashapp" "vorrin, plain task"
for kind in "${kinds[@]}"; do
    row=$(printf "%-26s" "$kind")
    for way in alone crashapp plain; do
        read -r med max <<<"$(stats "$work/${way}_$kind.times")"
        n=$(grep -c . "$work/${way}_$kind.times" || true)
        code=$(sort -u "$work/${way}_$kind.codes" | tr '\n' ' ' | sed 's/ $//')
        [ "$way" = alone ] && code="low byte $code"
        row+=$(printf " %-24s" "$med $max ($n; $code)")
    done
    echo "$row"
done
echo "crash_reports: $(nproc) cores; $(cut -d' ' -f1-3 /proc/loadavg) load average at the end"
