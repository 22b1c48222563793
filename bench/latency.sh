#!/bin/bash
# How fast the client's requests take effect: from the moment slotsim puts a
# suspend, resume or quit into the control channel to the moment the task
# stops or runs again.  vorrin.exe runs a task that appends the wall clock to
# a file every 10 ms (the fixture's "stamps"), under slotsim with Wine:
#   - one run with N suspensions, each resumed 1.5 s later, sent at phases
#     that move across the runner's once-a-second pass (3.07 s apart);
#   - N runs that each end with a quit at another phase.
# A suspension took effect at the task's last stamp before its gap, a resume
# at the first stamp after it, a quit at the task's last stamp (the stamps
# are 10 ms apart: each figure is within 10 ms of the moment itself); for
# the quit, the time until vorrin itself had exited is given too.  The
# moment a request went out is slotsim's control_sent time, set on the
# wall clock by the start event's "wall".  Prints the median and the
# largest figure of each kind.  Goal: every one within 0.15 s.
#
# Usage: bench/latency.sh [BUILD_DIR] [N]
#   BUILD_DIR  a configured and built Windows tree (default build/windows;
#              needs vorrin, slotsim and vorrin_fixture: `ninja -C BUILD_DIR
#              vorrin slotsim vorrin_fixture` or the bench_latency target)
#   N          requests of each kind (default 20)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/windows}" && pwd)
n=${2:-20}

. "$root/bench/wine_bench.sh"
bench_tree latency "$build" runner/vorrin.exe tools/slotsim/slotsim.exe tests/vorrin_fixture.exe

bench_work

# A slot with the stamping task; prints nothing.
make_slot() {
    mkdir "$1"
    cp "$build/tests/vorrin_fixture.exe" "$1/"
    cat > "$1/job.xml" <<JOB
<job_desc>
    <task>
        <application>vorrin_fixture.exe</application>
        <command_line>stamps trace.txt 0.01</command_line>
    </task>
</job_desc>
JOB
}
run_sim() {
    local slot=$1
    shift
    "$build/wine-run.sh" "$build/tools/slotsim/slotsim.exe" --slot "Z:$slot" --quiet \
        --json "Z:$slot/events.json" --timeout 300 "$@" -- "$build/runner/vorrin.exe" > /dev/null
}

# Suspensions and resumes: the first at 3 s, when the task runs.
make_slot "$work/pause"
timeline=()
for i in $(seq 0 $((n - 1))); do
    at=$(awk -v i="$i" 'BEGIN { printf "%.3f", 3 + i * 3.07 }')
    back=$(awk -v i="$i" 'BEGIN { printf "%.3f", 3 + i * 3.07 + 1.5 }')
    timeline+=(--at "$at:suspend" --at "$back:resume")
done
timeline+=(--at "$(awk -v n="$n" 'BEGIN { printf "%.3f", 3 + n * 3.07 + 0.5 }'):quit")
run_sim "$work/pause" "${timeline[@]}"

# Quits, each in a run of its own, 53 ms further into the pass each time.
for i in $(seq 0 $((n - 1))); do
    make_slot "$work/quit$i"
    run_sim "$work/quit$i" --at "$(awk -v i="$i" 'BEGIN { printf "%.3f", 2 + i * 0.053 }'):quit"
done

python3 - "$work" "$n" "$(nproc)" <<'PY'
import json, statistics, sys
work, n, cores = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def read_run(slot):
    events = [json.loads(l) for l in open(f"{slot}/events.json") if l.strip()]
    wall0 = next(e["wall"] for e in events if e["event"] == "start")
    sent = [(wall0 + e["t"], e["text"]) for e in events if e["event"] == "control_sent"]
    exit_t = next((wall0 + e["t"] for e in events if e["event"] == "exit"), None)
    stamps = sorted(float(l) for l in open(f"{slot}/trace.txt") if l.strip())
    return sent, exit_t, stamps

def figures(name, values):
    if len(values) != n:
        print(f"latency: {name}: {len(values)} of {n} requests measured", file=sys.stderr)
    if not values:
        return
    print(f"{name:<26} median {statistics.median(values):.3f} s, largest {max(values):.3f} s "
          f"({sum(v <= 0.15 for v in values)} of {len(values)} within 0.15 s)")

sent, _, stamps = read_run(f"{work}/pause")
suspends, resumes = [], []
for i, (t, text) in enumerate(sent):
    following = sent[i + 1][0] if i + 1 < len(sent) else float("inf")
    if "<suspend/>" in text:
        # The last stamp before the resume went out is the task's last
        # moment of running; one right before the resume means it never
        # stopped (counted as the whole time, which is over the goal).
        before = [s for s in stamps if t - 0.02 <= s < following]
        last = before[-1] if before else t
        suspends.append(following - t if following - last < 0.05 else max(0.0, last - t))
    elif "<resume/>" in text:
        after = [s for s in stamps if s >= t - 0.02]
        if after:
            resumes.append(max(0.0, after[0] - t))

quits, exits = [], []
for i in range(n):
    sent_q, exit_t, stamps_q = read_run(f"{work}/quit{i}")
    t = next(t for t, text in sent_q if "<quit/>" in text)
    if not stamps_q or stamps_q[0] > t:
        print(f"latency: run {i}: the task was not running when the quit went out", file=sys.stderr)
        continue
    quits.append(max(0.0, stamps_q[-1] - t))
    exits.append(exit_t - t)

figures("suspend (task stopped)", suspends)
figures("resume (task runs again)", resumes)
figures("quit (task stopped)", quits)
figures("quit (vorrin exited)", exits)
print(f"latency: {n} requests of each kind; {cores} cores")
PY
