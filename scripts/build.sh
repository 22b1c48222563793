#!/bin/bash
# Configures and builds the trees under build/: windows (cross-compiled, the
# real programs), native (portable modules with sanitizers) and fuzz (clang).
# Usage: scripts/build.sh [windows] [native] [fuzz]   (default: all three)
#        scripts/build.sh --help | -h                 this text, nothing else
. "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
trees=("$@")
[ ${#trees[@]} -eq 0 ] && trees=(windows native fuzz)

for t in "${trees[@]}"; do
    b="$root/build/$t"
    case "$t" in
    windows)
        [ -f "$b/build.ninja" ] || cmake -S "$root" -B "$b" -G Ninja \
            -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Debug ;;
    native)
        [ -f "$b/build.ninja" ] || cmake -S "$root" -B "$b" -G Ninja \
            -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Debug ;;
    fuzz)
        [ -f "$b/build.ninja" ] || cmake -S "$root" -B "$b" -G Ninja \
            -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
            -DVORRIN_FUZZ=ON -DVORRIN_TESTS=OFF ;;
    *) echo "build: unknown tree $t" >&2; exit 2 ;;
    esac
    echo "build: $t"
    cmake --build "$b"
done
