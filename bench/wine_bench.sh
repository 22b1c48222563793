# Sourced by the benchmarks that run Windows programs of a built tree under
# Wine (latency, turnaround, first_chance, launch_checks, runner_cpu,
# crash_reports): the checks and the scratch folder each of them needs.

# bench_tree NAME BUILD PROGRAM...: every PROGRAM (a path below BUILD) must
# be built, else NAME says which one is missing and the script ends with 2;
# then the tree's Wine prefix is set up (wine-run.sh --prepare-only).
bench_tree() {
    local name=$1 build=$2 f
    shift 2
    for f in "$@" wine-run.sh; do
        [ -f "$build/$f" ] || { echo "$name: $build/$f is missing; build it first" >&2; exit 2; }
    done
    "$build/wine-run.sh" --prepare-only
}

# bench_work: a fresh scratch folder in $work, removed when the script
# ends (a script that needs more in its exit trap sets its own, which
# replaces this one).
bench_work() {
    work=$(mktemp -d /tmp/vorrin-bench.XXXXXX)
    trap 'rm -rf "$work"' EXIT
}

# bench_slot BUILD: $work/slot with the tree's fixture in it.
bench_slot() {
    mkdir "$work/slot"
    cp "$1/tests/vorrin_fixture.exe" "$work/slot/"
}
