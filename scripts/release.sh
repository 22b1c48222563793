#!/bin/bash
# Builds a release and packs it: dist/vorrin-<version>-win64.zip, with
#   vorrin.exe, slotsim.exe      stripped, each with a .gnu_debuglink to
#   vorrin.debug, slotsim.debug  their DWARF (objcopy --only-keep-debug),
#   docs/, examples/             the documentation and the example jobs, with
#   examples/vorrin_fixture.exe  the program the examples run, stripped, and
#   examples/vorrin_fixture.debug  its DWARF, for the reports of its crashes,
#   tools/symbolize              the symboliser for the reports of this release,
#   licenses/libdeflate.txt      the licence of libdeflate, which the programs hold,
#   README.txt, SHA256SUMS       what is what, and the checksum of every file,
# all under one folder vorrin-<version>/.  See docs/releasing.md.
#
#   scripts/release.sh [--build-dir DIR] [--dist DIR]
#   scripts/release.sh [--build-dir DIR] --programs TARGET...
#   scripts/release.sh --help | -h     this text, nothing else
#
# The second form only builds the named programs the release way (into
# DIR/release/TARGET.exe and TARGET.debug) and packs nothing; the symboliser's
# test builds the crash fixture so.  DIR defaults to build/release, the
# zip's folder to dist.
#
# Reproducible: the same sources give the same zip, byte for byte, wherever
# they are checked out and whenever they are built.  SOURCE_DATE_EPOCH (by
# default the time of the last commit) is the PE timestamp of the programs
# and the time of every member; the DWARF names the sources as
# /vorrin-<version>/...; members go in sorted order with fixed attributes.
. "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/release"
dist="$root/dist"
programs=()
while [ $# -gt 0 ]; do
    case "$1" in
    --build-dir) build=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    --dist) dist=$(mkdir -p "$2" && cd "$2" && pwd); shift 2 ;;
    --programs) shift; programs=("$@"); break ;;
    -h|--help) script_usage; exit 0 ;;
    *) echo "release: unknown argument $1 (usage: scripts/release.sh [--build-dir DIR] [--dist DIR] [--programs TARGET...])" >&2
       exit 2 ;;
    esac
done

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null) || {
        echo "release: no SOURCE_DATE_EPOCH and no commit to take it from (git log failed in $root)" >&2
        exit 1
    }
fi
case "$SOURCE_DATE_EPOCH" in
    ''|*[!0-9]*) echo "release: SOURCE_DATE_EPOCH must be seconds since 1970, not '$SOURCE_DATE_EPOCH'" >&2; exit 1 ;;
esac
# Zip members carry DOS times, which start in 1980.
if [ "$SOURCE_DATE_EPOCH" -lt 315532800 ]; then
    echo "release: SOURCE_DATE_EPOCH $SOURCE_DATE_EPOCH is before 1980, which a zip cannot hold" >&2
    exit 1
fi
export SOURCE_DATE_EPOCH
if [ ${#programs[@]} -eq 0 ] && git -C "$root" rev-parse --git-dir >/dev/null 2>&1 &&
   [ -n "$(git -C "$root" status --porcelain 2>/dev/null)" ]; then
    echo "release: warning: the tree has changes that are not committed; this release is not the last commit's" >&2
fi

# The release tree: the tested tree's flags plus the reproducible ones
# (cmake/VorrinRelease.cmake).  Configured on every run, so that a new
# SOURCE_DATE_EPOCH reaches the link and objcopy.
mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Debug \
    -DVORRIN_RELEASE=ON -DVORRIN_SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" >"$build/configure.log" 2>&1 || {
    cat "$build/configure.log" >&2
    echo "release: configuring $build failed" >&2
    exit 1
}

if [ ${#programs[@]} -gt 0 ]; then
    cmake --build "$build" --target "${programs[@]/%/_release}"
    exit 0
fi

cmake --build "$build" --target vorrin_release slotsim_release vorrin_fixture_release
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || { echo "release: no project version in $build/CMakeCache.txt" >&2; exit 1; }
name="vorrin-$version"

# A shipped program may need nothing but system DLLs: Wine's prefix has
# more (zlib1.dll, for one), so the tests would not see a program that
# cannot start on Windows.
system_dlls=" advapi32.dll kernel32.dll msvcrt.dll shell32.dll user32.dll "
for exe in vorrin slotsim vorrin_fixture; do
    for dll in $(x86_64-w64-mingw32-objdump -p "$build/release/$exe.exe" | sed -n 's/^\s*DLL Name: //p'); do
        lower=$(tr 'A-Z' 'a-z' <<<"$dll")
        if [[ "$system_dlls" != *" $lower "* ]]; then
            echo "release: $exe.exe needs $dll, which is not a system DLL; nothing is packed" >&2
            exit 1
        fi
    done
done

# libdeflate's MIT licence asks that its notice go with every copy: the
# programs link it statically.  The tree's configuration built it in
# VORRIN_DEPS_DIR (scripts/libdeflate.sh), with the notice beside it.
deps=$(sed -n 's/^VORRIN_DEPS_DIR:PATH=//p' "$build/CMakeCache.txt")
libdeflate_notice="$deps/libdeflate-mingw/COPYING"
[ -f "$libdeflate_notice" ] || { echo "release: libdeflate's licence is missing ($libdeflate_notice)" >&2; exit 1; }

stage="$build/stage"
rm -rf "$stage"
mkdir -p "$stage/$name/examples" "$stage/$name/tools" "$stage/$name/licenses"
cp "$build/release/vorrin.exe" "$build/release/vorrin.debug" \
   "$build/release/slotsim.exe" "$build/release/slotsim.debug" "$stage/$name/"
cp -R "$root/docs" "$stage/$name/docs"
cp -R "$root/examples/." "$stage/$name/examples/"
cp "$build/release/vorrin_fixture.exe" "$build/release/vorrin_fixture.debug" "$stage/$name/examples/"
cp "$root/tools/symbolize" "$stage/$name/tools/"
cp "$libdeflate_notice" "$stage/$name/licenses/libdeflate.txt"
sed "s/@VERSION@/$version/g" "$root/scripts/release_readme.txt" >"$stage/$name/README.txt"
(
    cd "$stage/$name"
    find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort | tr '\n' '\0' |
        xargs -0 sha256sum >SHA256SUMS
)

mkdir -p "$dist"
zip="$dist/$name-win64.zip"
python3 "$root/scripts/release_zip.py" "$stage" "$name" "$SOURCE_DATE_EPOCH" "$zip.tmp"
mv "$zip.tmp" "$zip"
(cd "$dist" && sha256sum "$name-win64.zip" >"$name-win64.zip.sha256")
echo "release: $zip"
cat "$zip.sha256"
