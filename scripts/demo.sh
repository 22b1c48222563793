#!/bin/bash
# Builds the Windows programs and runs the example job examples/progress under
# the client simulator in a fresh slot directory, with Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/setup.sh
scripts/build.sh windows
w=build/windows
$w/wine-run.sh --prepare-only
slot=$(mktemp -d /tmp/vorrin-demo.XXXXXX)
cp -r examples/progress/. "$slot"/
cp $w/tests/vorrin_fixture.exe "$slot"/
echo "demo: slot directory $slot"
$w/wine-run.sh $w/tools/slotsim/slotsim.exe --slot "Z:$slot" -- "Z:$root/$w/runner/vorrin.exe" || true
echo "demo: the slot's files:"
ls -l "$slot"
echo "demo: stderr.txt:"
cat "$slot/stderr.txt" 2>/dev/null || true
