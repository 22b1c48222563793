#!/bin/bash
# Search times of the pattern engine with and without its memo of failed
# positions, on patterns whose plain backtracking blows up and names of up to
# 255 bytes, in ASCII and beyond it.  Builds an optimised, sanitizer-free copy of the engine in
# build/regexp-bench with the host g++ and prints one line per pattern: the
# answer and microseconds per search of re_exec_w and of re_exec_w_budgeted
# (-9: given up at the step limit).
# Usage: bench/regexp_bench.sh   (run by hand; the test suite never runs it)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build/regexp-bench"
mkdir -p "$out"
g++ -std=c++17 -O2 -I"$root" -o "$out/regexp_bench" "$root/bench/regexp_bench.cpp" "$root/support/regexp.cpp" \
    "$root/support/log.cpp" "$root/support/utf8.cpp"
"$out/regexp_bench"
echo "cores: $(nproc)"
