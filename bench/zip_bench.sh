#!/bin/bash
# Packing and unpacking speed of the native ziptool against Info-ZIP.
#
# Usage: bench/zip_bench.sh [-n ROUNDS] [-s SCALE] [-k] [ZIPTOOL]
#   ZIPTOOL  a native ziptool (default: builds one without sanitizers in
#            build/zip-bench and uses it)
#   -n       rounds per measurement, the best one counts (default 3)
#   -s       corpus scale factor; 1 gives about 300 MB (default 1)
#   -k       keep the work directory (default: removed)
# Needs: zip, unzip, python3, cmake, ninja (for the default build).
# Run by hand; the test suite never runs it.  The CMake target zip_bench of
# the native tree runs it with that tree's ziptool (which has sanitizers:
# figures from it are not meaningful).
#
# It generates a corpus in a temporary directory (logs, CSV, binary arrays,
# incompressible bytes and 2000 small files), then alternates, round by
# round, "zip -j -9 -q" with "ziptool zip" on the same file list and
# "unzip -o -q" with "ziptool unzip" on the same (Info-ZIP) archive, and
# prints the best times as MB/s of corpus, their ratios, the archive-size
# ratio and the core count N.  Goals: packing at least 0.7 x min(N,16) times
# as fast as zip -9 with an archive at most 1 % larger; unpacking at least
# 1.5 times as fast as unzip.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
scale=1
keep=0
while getopts "n:s:k" opt; do
    case $opt in
        n) rounds=$OPTARG ;;
        s) scale=$OPTARG ;;
        k) keep=1 ;;
        *) sed -n '2,14p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
tool=${1:-}
if [ -z "$tool" ]; then
    b="$root/build/zip-bench"
    cmake -S "$root" -B "$b" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
        -DVORRIN_SANITIZE=OFF -DVORRIN_TESTS=OFF >/dev/null
    ninja -C "$b" ziptool >/dev/null
    tool="$b/tools/ziptool/ziptool"
fi
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
for p in zip unzip python3; do command -v $p >/dev/null || { echo "zip_bench: $p is missing"; exit 1; }; done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorrin_zip_bench.XXXXXX")
[ $keep -eq 1 ] || trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir corpus
echo "zip_bench: generating the corpus (scale $scale) in $work"
python3 - "$scale" <<'EOF'
import array, math, os, random, sys
scale = float(sys.argv[1])
rng = random.Random(7)
os.chdir("corpus")
def mb(n): return int(n * scale * 1024 * 1024)
# Logs: timestamps, levels, components, messages with varying numbers.
levels = ["INFO", "DEBUG", "WARN", "INFO", "INFO", "ERROR"]
parts = ["scheduler", "worker", "io", "net", "solver", "checkpoint"]
msgs = ["step %d done in %.3f s", "residual %.6e after %d iterations", "wrote %d bytes to out_%d.dat",
        "queue length %d, %d idle", "retrying request %d (attempt %d)"]
for name, size in (("app.log", 70), ("solver.log", 40)):
    with open(name, "w") as f:
        n, t = 0, 1700000000.0
        target = mb(size)
        while n < target:
            lines = []
            for _ in range(1000):
                t += rng.random() * 0.05
                m = rng.choice(msgs)
                vals = tuple(rng.randint(0, 100000) if "d" in s[:2] else rng.random() * 100
                             for s in m.split("%")[1:])
                lines.append("%.3f [%s] %s: %s\n" % (t, rng.choice(levels), rng.choice(parts), m % vals))
            s = "".join(lines)
            f.write(s)
            n += len(s)
# CSV: a table of measurements.
with open("measurements.csv", "w") as f:
    f.write("id,station,time,temperature,pressure,humidity,flag\n")
    n, i, target = 0, 0, mb(60)
    while n < target:
        rows = []
        for _ in range(2000):
            i += 1
            rows.append("%d,ST%03d,%d,%.2f,%.1f,%d,%s\n" % (i, rng.randint(1, 200), 1700000000 + i * 10,
                        15 + 10 * math.sin(i / 500.0) + rng.gauss(0, 0.5), 1013 + rng.gauss(0, 3),
                        rng.randint(20, 95), rng.choice("OOOOOX")))
        s = "".join(rows)
        f.write(s)
        n += len(s)
# Binary arrays: smooth doubles with noise, and int32 counters.
with open("field.f64", "wb") as f:
    count = mb(40) // 8
    for start in range(0, count, 1 << 16):
        a = array.array("d", (math.sin(k / 1000.0) * 1e3 + rng.random() * 1e-3 for k in range(start, min(count, start + (1 << 16)))))
        a.tofile(f)
with open("counters.i32", "wb") as f:
    count, v = mb(20) // 4, 0
    for start in range(0, count, 1 << 16):
        vals = []
        for _ in range(min(1 << 16, count - start)):
            v += rng.randint(0, 3)
            vals.append(v & 0x7fffffff)
        array.array("i", vals).tofile(f)
# Incompressible bytes (already compressed data, say).
with open("random.bin", "wb") as f:
    f.write(os.urandom(mb(40)))
# Many small files: configuration and source-like text.
os.mkdir("small")
words = ["value", "index", "count", "name", "buffer", "result", "status", "return", "if", "for", "while"]
for k in range(2000):
    with open("small/f%04d.txt" % k, "w") as f:
        size = rng.randint(500, 20000)
        out = []
        n = 0
        while n < size:
            line = "    %s = %s(%d);\n" % (rng.choice(words), rng.choice(words), rng.randint(0, 999))
            out.append(line)
            n += len(line)
        f.write("".join(out))
EOF
mapfile -t files < <(cd corpus && find . -type f | sort | sed 's|^\./||')
corpus_bytes=$(cd corpus && cat "${files[@]}" | wc -c)
cores=$(nproc)
n16=$(( cores < 16 ? cores : 16 ))
echo "zip_bench: ${#files[@]} files, $((corpus_bytes / 1048576)) MB, $cores cores"

now() { date +%s.%N; }
best() { python3 -c "import sys; print(min(map(float, sys.argv[1:])))" "$@"; }
zt=() ; ot=() ; ut=() ; xt=()
for r in $(seq 1 "$rounds"); do
    rm -f "$work/infozip.zip" "$work/ours.zip"
    t0=$(now); (cd corpus && zip -j -9 -q "$work/infozip.zip" "${files[@]}"); t1=$(now)
    zt+=($(python3 -c "print($t1 - $t0)"))
    t0=$(now); (cd corpus && "$tool" zip "$work/ours.zip" "${files[@]}"); t1=$(now)
    ot+=($(python3 -c "print($t1 - $t0)"))
    rm -rf out_u out_o
    t0=$(now); unzip -o -q "$work/infozip.zip" -d out_u; t1=$(now)
    ut+=($(python3 -c "print($t1 - $t0)"))
    t0=$(now); "$tool" unzip "$work/infozip.zip" out_o; t1=$(now)
    xt+=($(python3 -c "print($t1 - $t0)"))
    printf 'zip_bench: round %d: zip %.2f s, ziptool zip %.2f s, unzip %.2f s, ziptool unzip %.2f s\n' \
        "$r" "${zt[-1]}" "${ot[-1]}" "${ut[-1]}" "${xt[-1]}"
done
unzip -tq "$work/ours.zip" >/dev/null || { echo "zip_bench: unzip -t rejects ziptool's archive"; exit 1; }
diff -r out_u out_o >/dev/null || { echo "zip_bench: ziptool and unzip extracted different trees"; exit 1; }

python3 - "$corpus_bytes" "$(best "${zt[@]}")" "$(best "${ot[@]}")" "$(best "${ut[@]}")" "$(best "${xt[@]}")" \
    "$(stat -c %s "$work/infozip.zip")" "$(stat -c %s "$work/ours.zip")" "$cores" "$n16" <<'EOF'
import sys
size, z, o, u, x, zs, os_, cores, n = (float(a) for a in sys.argv[1:])
mb = size / 1048576
print("cores: %d (goal counts %d)" % (cores, n))
print("pack:   zip -9 %.1f MB/s, ziptool %.1f MB/s, ratio %.2f (goal >= %.2f)" % (mb / z, mb / o, z / o, 0.7 * n))
print("size:   zip -9 %d bytes, ziptool %d bytes, ratio %.4f (goal <= 1.01)" % (zs, os_, os_ / zs))
print("unpack: unzip %.1f MB/s, ziptool %.1f MB/s, ratio %.2f (goal >= 1.50)" % (mb / u, mb / x, u / x))
EOF
