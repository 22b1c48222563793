#!/bin/bash
# Builds the Windows programs and runs the example job examples/progress with
# vorrin.exe under the client simulator (slotsim run), with Wine: a live
# status line while it runs, a summary at the end.
# Usage: scripts/demo.sh [JOBDIR] [slotsim run options...]   (default examples/progress)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh windows
B=build/windows
$B/wine-run.sh --prepare-only
job=${1:-examples/progress}
[ $# -gt 0 ] && shift
exec $B/wine-run.sh $B/tools/slotsim/slotsim.exe run --with $B/tests/vorrin_fixture.exe \
    --svg "$root/build/demo-timeline.svg" "$@" "$job"
