#!/bin/bash
# Packing and unpacking speed of the ZIP container against Info-ZIP and pigz.
#
# Usage: bench/zip_bench.sh [-n ROUNDS] [-s SCALE] [-c CORPUS] [-t THREADS] [-L LEVELS] [-k] [ZIP_THREADS]
#   ZIP_THREADS  a native zip_threads (default: builds one without sanitizers
#                in build/zip-bench and uses it)
#   -n       rounds per measurement; the median counts (default 3)
#   -s       corpus scale factor (default 1)
#   -c       corpus: "mixed" (about 300 MB: logs, CSV, binary arrays,
#            incompressible bytes and 2000 small files) or "large" (about
#            450 MB in 30 files of 5 to 25 MB, one of them already
#            compressed, and 200 small ones) (default mixed)
#   -t       thread counts, comma-separated; "all" is the core count
#            (default all); e.g. -t 1,2,4,all
#   -L       libdeflate levels to compare, comma-separated (default none):
#            each is packed once on one thread and once on all, for its
#            speed and its archive's size against zip -9's; e.g. -L 4,5,6,7,8,9
#   -k       keep the work directory (default: removed)
# Needs: zip, unzip, pigz, tar, python3, GNU time (/usr/bin/time), cmake,
# ninja (for the default build).
# Run by hand; the test suite never runs it.  The CMake target zip_bench of
# the native tree runs it with that tree's zip_threads (which has
# sanitizers: figures from it are not meaningful).
#
# It generates the corpus in a temporary directory, and a tar file of it
# once (not timed).  Then, round by round, it runs "zip -j -9 -q" and
# "unzip -o -q" once, and for each thread count N back to back
# "pigz -9 -p N" on the tar file and the container with N threads
# ("zip_threads zip N", as the runner packs) on the file list, and the
# container's unpacking with N threads of zip -9's archive.  It prints the
# median times as MB/s of corpus and, per N, the efficiency: pigz's time over
# the container's (goal >= 4: at most a quarter of pigz's time), the archive
# size against zip -9's (goal <= 1), and unpacking against unzip.  Every
# archive of the container must pass unzip -t and Python's zipfile, and be
# the same bytes at every N.  Then the cost of the join of the chunks
# (zip_threads join: the pass that opens each chunk's deflate stream for
# the next, against libdeflate's compression of the chunks, on one thread),
# packing's peak memory with 1 and with the most threads, and the levels
# of -L.
# Benchmark figures are noisy on a shared machine: alternate, repeat, and
# say whether the machine was idle.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=3
scale=1
corpus_kind=mixed
thread_list=all
keep=0
level_list=
while getopts "n:s:c:t:L:k" opt; do
    case $opt in
        n) rounds=$OPTARG ;;
        s) scale=$OPTARG ;;
        c) corpus_kind=$OPTARG ;;
        t) thread_list=$OPTARG ;;
        L) level_list=$OPTARG ;;
        k) keep=1 ;;
        *) sed -n '2,41p' "$0"; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
case $corpus_kind in mixed|large) ;; *) echo "zip_bench: unknown corpus $corpus_kind (mixed, large)"; exit 2 ;; esac
tool=${1:-}
if [ -z "$tool" ]; then
    b="$root/build/zip-bench"
    cmake -S "$root" -B "$b" -G Ninja -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ \
        -DVORRIN_SANITIZE=OFF -DVORRIN_TESTS=ON >/dev/null
    ninja -C "$b" zip_threads >/dev/null
    tool="$b/bench/zip_threads"
fi
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
for p in zip unzip pigz tar python3 /usr/bin/time; do
    command -v $p >/dev/null || { echo "zip_bench: $p is missing (scripts/setup.sh installs it)"; exit 1; }
done
cores=$(nproc)
threads=()
for t in ${thread_list//,/ }; do
    [ "$t" = all ] && t=$cores
    threads+=("$t")
done

work=$(mktemp -d "${TMPDIR:-/tmp}/vorrin_zip_bench.XXXXXX")
[ $keep -eq 1 ] || trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir corpus
echo "zip_bench: generating the $corpus_kind corpus (scale $scale) in $work"
python3 - "$scale" "$corpus_kind" <<'EOF'
import array, math, os, random, sys, zlib
scale = float(sys.argv[1])
kind = sys.argv[2]
os.chdir("corpus")
def mb(n): return int(n * scale * 1024 * 1024)

levels = ["INFO", "DEBUG", "WARN", "INFO", "INFO", "ERROR"]
parts = ["scheduler", "worker", "io", "net", "solver", "checkpoint"]
msgs = ["step %d done in %.3f s", "residual %.6e after %d iterations", "wrote %d bytes to out_%d.dat",
        "queue length %d, %d idle", "retrying request %d (attempt %d)"]
words = ["value", "index", "count", "name", "buffer", "result", "status", "return", "if", "for", "while"]

# Logs: timestamps, levels, components, messages with varying numbers.
def write_log(name, size, rng):
    with open(name, "w") as f:
        n, t = 0, 1700000000.0
        while n < size:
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
def write_csv(name, size, rng):
    with open(name, "w") as f:
        f.write("id,station,time,temperature,pressure,humidity,flag\n")
        n, i = 0, 0
        while n < size:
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
def f64_bytes(size, rng):
    count = size // 8
    out = []
    for start in range(0, count, 1 << 16):
        out.append(array.array("d", (math.sin(k / 1000.0) * 1e3 + rng.random() * 1e-3
                                     for k in range(start, min(count, start + (1 << 16))))).tobytes())
    return b"".join(out)

def write_i32(name, size, rng):
    with open(name, "wb") as f:
        count, v = size // 4, 0
        for start in range(0, count, 1 << 16):
            vals = []
            for _ in range(min(1 << 16, count - start)):
                v += rng.randint(0, 3)
                vals.append(v & 0x7fffffff)
            array.array("i", vals).tofile(f)

# Configuration and source-like text.
def write_small(name, size, rng):
    out, n = [], 0
    while n < size:
        line = "    %s = %s(%d);\n" % (rng.choice(words), rng.choice(words), rng.randint(0, 999))
        out.append(line)
        n += len(line)
    with open(name, "w") as f:
        f.write("".join(out))

rng = random.Random(7)
if kind == "mixed":
    write_log("app.log", mb(70), rng)
    write_log("solver.log", mb(40), rng)
    write_csv("measurements.csv", mb(60), rng)
    with open("field.f64", "wb") as f:
        f.write(f64_bytes(mb(40), rng))
    write_i32("counters.i32", mb(20), rng)
    # Incompressible bytes (already compressed data, say).
    with open("random.bin", "wb") as f:
        f.write(os.urandom(mb(40)))
    os.mkdir("small")
    for k in range(2000):
        write_small("small/f%04d.txt" % k, rng.randint(500, 20000), rng)
else:
    # Most bytes in 30 files of 5 to 25 MB; the first one already
    # compressed (a deflated array of doubles, as a .gz output would be).
    kinds = ["log", "csv", "f64", "i32", "log", "csv"]
    for k in range(30):
        size = mb(rng.uniform(5, 25))
        if k == 0:
            raw = f64_bytes(int(size * 1.15), rng)
            with open("result%02d.gz" % k, "wb") as f:
                f.write(zlib.compress(raw, 6))
            continue
        what = kinds[k % len(kinds)]
        name = "part%02d.%s" % (k, what)
        if what == "log": write_log(name, size, rng)
        elif what == "csv": write_csv(name, size, rng)
        elif what == "i32": write_i32(name, size, rng)
        else:
            with open(name, "wb") as f:
                f.write(f64_bytes(size, rng))
    os.mkdir("small")
    for k in range(200):
        write_small("small/f%04d.txt" % k, rng.randint(500, 20000), rng)
EOF
mapfile -t files < <(cd corpus && find . -type f | sort | sed 's|^\./||')
corpus_bytes=$(cd corpus && cat "${files[@]}" | wc -c)
(cd corpus && printf '%s\n' "${files[@]}" | tar -cf "$work/corpus.tar" -T -)
echo "zip_bench: ${#files[@]} files, $((corpus_bytes / 1048576)) MB, $cores cores, threads ${threads[*]}, $rounds rounds"

now() { date +%s.%N; }
declare -A times  # "what N" -> space-separated seconds
timed() {  # key command...
    local key=$1; shift
    local t0 t1
    t0=$(now); "$@"; t1=$(now)
    times[$key]="${times[$key]:-} $(python3 -c "print($t1 - $t0)")"
}
pack_zip() { (cd corpus && zip -j -9 -q "$work/infozip.zip" "${files[@]}"); }
pack_ours() { (cd corpus && "$tool" zip "$1" "$work/ours$1.zip" "${files[@]}"); }
pack_pigz() { pigz -9 -p "$1" -c "$work/corpus.tar" > "$work/pigz$1.tar.gz"; }
for r in $(seq 1 "$rounds"); do
    rm -f "$work"/*.zip "$work"/*.gz
    timed zip pack_zip
    rm -rf out_u; timed unzip unzip -o -q "$work/infozip.zip" -d out_u
    line="zip_bench: round $r: zip $(echo ${times[zip]} | awk '{printf "%.2f", $NF}') s, unzip $(echo ${times[unzip]} | awk '{printf "%.2f", $NF}') s"
    for n in "${threads[@]}"; do
        # Back to back, the first one alternating from round to round.
        if [ $((r % 2)) -eq 1 ]; then
            timed "pigz $n" pack_pigz "$n"; timed "ours $n" pack_ours "$n"
        else
            timed "ours $n" pack_ours "$n"; timed "pigz $n" pack_pigz "$n"
        fi
        rm -rf out_o; timed "unpack $n" "$tool" unzip "$n" "$work/infozip.zip" out_o
        line+="; N=$n pigz $(echo ${times[pigz $n]} | awk '{printf "%.2f", $NF}') ours $(echo ${times[ours $n]} | awk '{printf "%.2f", $NF}') unpack $(echo ${times[unpack $n]} | awk '{printf "%.2f", $NF}')"
    done
    echo "$line"
done
for n in "${threads[@]}"; do
    unzip -tq "$work/ours$n.zip" >/dev/null || { echo "zip_bench: unzip -t rejects the archive of $n threads"; exit 1; }
    python3 -c 'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' "$work/ours$n.zip" ||
        { echo "zip_bench: Python's zipfile rejects the archive of $n threads"; exit 1; }
    cmp -s "$work/ours$n.zip" "$work/ours${threads[0]}.zip" || { echo "zip_bench: $n threads made other bytes than ${threads[0]}"; exit 1; }
done
diff -r out_u out_o >/dev/null || { echo "zip_bench: the container and unzip extracted different trees"; exit 1; }

args=("$corpus_bytes" "$cores" "$corpus_kind" "$(stat -c %s "$work/infozip.zip")" "$(stat -c %s "$work/ours${threads[0]}.zip")"
      "$(stat -c %s "$work/pigz${threads[0]}.tar.gz")" "${times[zip]}" "${times[unzip]}")
for n in "${threads[@]}"; do args+=("$n" "${times[pigz $n]}" "${times[ours $n]}" "${times[unpack $n]}"); done
python3 - "${args[@]}" <<'EOF'
import statistics, sys
a = sys.argv[1:]
size, cores, kind, zs, os_, ps = float(a[0]), int(a[1]), a[2], int(a[3]), int(a[4]), int(a[5])
med = lambda s: statistics.median(map(float, s.split()))
z, u = med(a[6]), med(a[7])
mb = size / 1048576
print("corpus %s: %.0f MB; %d cores; medians" % (kind, mb, cores))
print("size:   zip -9 %d bytes, ours %d (ratio %.4f, goal <= 1), pigz -9 %d (of the tar)" % (zs, os_, os_ / zs, ps))
print("zip -9 %.1f MB/s, unzip %.1f MB/s" % (mb / z, mb / u))
print("| N | pigz -9 -p N MB/s | ours MB/s | efficiency (pigz time / ours, goal >= 4) | ours / zip -9 | unpack MB/s | unpack / unzip |")
print("|---|---|---|---|---|---|---|")
rest = a[8:]
for i in range(0, len(rest), 4):
    n, p, o, x = int(rest[i]), med(rest[i + 1]), med(rest[i + 2]), med(rest[i + 3])
    print("| %d | %.1f | %.1f | %.2f | %.1f | %.0f | %.1f |" % (n, mb / p, mb / o, p / o, z / o, mb / x, u / x))
EOF

(cd corpus && "$tool" join "${files[@]}")

# Peak memory of packing (the resident size's high-water mark, as GNU
# time reports it: a child of Python would count Python's own pages too)
# with one thread and with the most threads of -t: what each thread more
# costs.
peak_kb() {
    /usr/bin/time -f %M -o "$work/peak.txt" "$@" && cat "$work/peak.txt"
}
most=1
for n in "${threads[@]}"; do [ "$n" -gt "$most" ] && most=$n; done
rm -f "$work/mem.zip"; m1=$(cd corpus && peak_kb "$tool" zip 1 "$work/mem.zip" "${files[@]}")
rm -f "$work/mem.zip"; mn=$(cd corpus && peak_kb "$tool" zip "$most" "$work/mem.zip" "${files[@]}")
rm -f "$work/mem.zip"
python3 -c "import sys; a, b, n = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]); print('memory: packing peaks at %.1f MB with 1 thread, %.1f MB with %d%s' % (a / 1024, b / 1024, n, ': %.2f MB a thread more' % ((b - a) / 1024 / (n - 1)) if n > 1 else ''))" "$m1" "$mn" "$most"

if [ -n "$level_list" ]; then
    zs=$(stat -c %s "$work/infozip.zip")
    echo "| level | MB/s, 1 thread | MB/s, $cores threads | archive bytes | / zip -9 |"
    echo "|---|---|---|---|---|"
    for l in ${level_list//,/ }; do
        rm -f "$work/level.zip"
        t0=$(now); (cd corpus && "$tool" -l "$l" zip 1 "$work/level.zip" "${files[@]}"); t1=$(now)
        size=$(stat -c %s "$work/level.zip")
        rm -f "$work/level.zip"
        t2=$(now); (cd corpus && "$tool" -l "$l" zip 0 "$work/level.zip" "${files[@]}"); t3=$(now)
        python3 -c "import sys; b, z, s, t1, ta = map(float, sys.argv[1:6]); print('| %d | %.1f | %.1f | %d | %.4f |' % (int(sys.argv[6]), b / 1048576 / t1, b / 1048576 / ta, s, s / z))" \
            "$corpus_bytes" "$zs" "$size" "$(python3 -c "print($t1 - $t0)")" "$(python3 -c "print($t3 - $t2)")" "$l"
    done
fi
