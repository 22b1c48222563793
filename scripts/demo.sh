#!/bin/bash
# Builds the Windows programs and runs the example job examples/progress with
# vorrin.exe under the client simulator (slotsim run), with Wine: a live
# status line while it runs, a summary at the end.
# Usage: scripts/demo.sh [JOBDIR] [slotsim run options...]   (default examples/progress)
#        scripts/demo.sh --help | -h                         this text, nothing else
. "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/wine_servers.sh
scripts/setup.sh
scripts/build.sh windows
B=build/windows
# The Wine server that the demo starts ends with it, however it ends; one
# that was running already (a test run in the same tree) is left alone.
prefix="$root/$B/wineprefix"
if [ -z "$(wine_processes_under "$prefix")" ]; then
    trap 'stop_wine_servers "$prefix"' EXIT
    trap 'exit 129' HUP
    trap 'exit 143' TERM
fi
$B/wine-run.sh --prepare-only
job=${1:-examples/progress}
[ $# -gt 0 ] && shift
$B/wine-run.sh $B/tools/slotsim/slotsim.exe run --with $B/tests/vorrin_fixture.exe \
    --svg "$root/build/demo-timeline.svg" "$@" "$job"
