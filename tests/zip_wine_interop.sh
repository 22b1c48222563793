#!/bin/bash
# The Windows ziptool.exe under Wine against the native Info-ZIP programs
# and Python's zipfile: an archive written by ziptool.exe (files of many
# 1 MiB chunks, chunks of bytes that do not compress between ones that do,
# a file of exactly one chunk and one of a chunk and a byte) passes
# "unzip -t" and Python's testzip, and extracts byte-identical with both,
# and archives written by zip (a tree with directories, one from a stream
# with data descriptors, one forced to ZIP64) are extracted by ziptool.exe
# byte-identical.
# Usage: zip_wine_interop.sh EMULATOR ZIPTOOL_EXE
set -u
emu=$(realpath "$1")
tool=$(realpath "$2")
for p in zip unzip python3; do
    command -v $p >/dev/null || { echo "zip_wine_interop: $p is not installed"; exit 1; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/vorrin_zip_wine.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
fail=0
checks=0
# check WHAT COMMAND...: runs the command (in the folder $in when set),
# reports a non-zero exit and marks the run failed.  It never runs in a
# subshell of its own, so that the mark reaches the end of the script.
in=
check() {
    local what=$1; shift
    checks=$((checks + 1))
    if [ -n "$in" ]; then
        (cd "$in" && "$@") >"$work/out.txt" 2>&1
    else
        "$@" >"$work/out.txt" 2>&1
    fi
    local rc=$?
    if [ $rc -ne 0 ]; then
        echo "FAIL: $what: exit $rc: $*"; tail -20 "$work/out.txt"; fail=1
    fi
    return $rc
}

mkdir -p src/sub/deep src/emptydir
seq 1 300000 | sed 's/$/ log line with some repeated text/' > src/log.txt
head -c 1500000 /dev/urandom > src/noise.bin
: > src/empty.dat
printf 'a,b\n1,2\n' > src/sub/deep/small.csv
head -c 40000 /dev/urandom > src/sub/blob.bin
{ head -c 1500000 /dev/urandom; head -c 1200000 src/log.txt; head -c 1100000 /dev/urandom; } > src/mixed.bin
head -c 1048576 src/log.txt > src/one_chunk.txt
head -c 1048577 src/log.txt > src/chunk_and_a_byte.txt

# ziptool.exe writes, Info-ZIP reads.  Relative names, as the runner passes them.
packed=(log.txt noise.bin empty.dat mixed.bin one_chunk.txt chunk_and_a_byte.txt)
in=src check "ziptool.exe zip" timeout 120 "$emu" "$tool" zip ../ours.zip "${packed[@]}" sub/deep/small.csv
check "unzip -t of ziptool.exe's archive" unzip -tq ours.zip
check "Python's zipfile testzip of ziptool.exe's archive" python3 -c \
    'import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)' ours.zip
mkdir by_unzip by_python
check "unzip of ziptool.exe's archive" unzip -oq ours.zip -d by_unzip
check "Python's zipfile extraction of ziptool.exe's archive" python3 -c \
    'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' ours.zip by_python
for f in "${packed[@]}"; do
    check "unzip extracted $f byte-identical" cmp src/$f by_unzip/$f
    check "Python extracted $f byte-identical" cmp src/$f by_python/$f
done
check "unzip extracted small.csv byte-identical" cmp src/sub/deep/small.csv by_unzip/small.csv

# Info-ZIP writes, ziptool.exe reads.
n=0
for mode in tree stream zip64; do
    n=$((n + 1))
    case $mode in
        tree)   in=src check "zip of the tree" zip -qr ../x$n.zip . ;;
        stream) in=src check "zip of the tree as a stream" sh -c "zip -qr - . > ../x$n.zip" ;;
        zip64)  in=src check "zip of the tree forced to ZIP64" zip -qr -fz ../x$n.zip . ;;
    esac || continue
    check "ziptool.exe unzip ($mode)" timeout 120 "$emu" "$tool" unzip x$n.zip out$n || continue
    check "ziptool.exe extracted the $mode archive byte-identical" diff -r src out$n
done
[ $fail -eq 0 ] && echo "zip_wine_interop: all $checks checks passed"
exit $fail
