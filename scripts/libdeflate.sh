#!/bin/bash
# Builds libdeflate for the Windows tree from Debian's source package: no
# package ships it for mingw-w64.  The Windows tree's configuration runs it
# (cmake/VorrinLibdeflate.cmake); a DIR that holds the library already is
# left as it is, without any download.
#
#   1. apt-get source fetches the package by name from Debian 12's archive,
#      through a package list, state and cache of its own in DIR/apt (the
#      machine's sources and package lists are left alone);
#   2. apt checks it as it checks every package: the signature of the
#      archive's Release file against the Debian archive keyring
#      (debian-archive-keyring), the source index against the Release
#      file's SHA-256 sums, and the package's .dsc and tar files against
#      that index; this script then checks the files against the index
#      once more, and dpkg-source checks the tar files against the .dsc;
#   3. its static library is cross-compiled with the mingw-w64 compiler and
#      libdeflate's own Makefile, into DIR/libdeflate-mingw/include and
#      DIR/libdeflate-mingw/lib/libdeflate.a.
#
# Usage: scripts/libdeflate.sh [DIR]      (default build/deps)
#        scripts/libdeflate.sh --help | -h  this text, nothing else
# Needs: apt-get, dpkg-source (dpkg-dev), gpgv, make, the mingw-w64 C
# compiler (scripts/setup.sh installs them); as any user that may write DIR.
. "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
deps=${1:-$root/build/deps}
mkdir -p "$deps"
deps=$(cd "$deps" && pwd)

# The upstream version the project is built and tested with; Debian's
# revision is whatever bookworm serves (the stamp records it).
upstream=1.14
suite=bookworm
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-ar
out="$deps/libdeflate-mingw"
# Debug information as the project's own code has it (Wine's symbol engine
# reads DWARF 4 only), with the source folder named /libdeflate-VERSION
# wherever DIR is, so that the library's bytes, and a release's, do not
# depend on where the tree was built.  The folder's name may hold blanks,
# which make would split: it reaches the compiler in a response file,
# quoted, named relative to the folder that make compiles in.
src_name=libdeflate-$upstream
quoted_src=$(sed 's/[\\"]/\\&/g' <<<"$deps/src/$src_name")
cflags="-gdwarf-4 -fno-omit-frame-pointer \"-ffile-prefix-map=$quoted_src=/$src_name\""

# One build of DIR at a time: two trees may be configured at once.
exec 9>"$deps/.libdeflate.lock"
flock 9

stamp_text() { printf 'libdeflate %s\ncc %s\ncflags %s\n' "$1" "$cc" "$cflags"; }
if [ -f "$out/stamp" ] && [ -f "$out/lib/libdeflate.a" ] && [ -f "$out/include/libdeflate.h" ]; then
    version=$(sed -n 's/^libdeflate //p' "$out/stamp")
    if [ "$(cat "$out/stamp")" = "$(stamp_text "$version")" ]; then
        echo "libdeflate: $version for mingw-w64 is built in $out"
        exit 0
    fi
fi

for tool in apt-get dpkg-source gpgv make "$cc" "$ar"; do
    command -v "$tool" >/dev/null || { echo "libdeflate: $tool is missing (scripts/setup.sh installs it)" >&2; exit 1; }
done
[ -f "$keyring" ] || { echo "libdeflate: $keyring is missing (package debian-archive-keyring)" >&2; exit 1; }

apt="$deps/apt"
rm -rf "$apt" "$deps/src" "$out"
mkdir -p "$apt/etc/sources.list.d" "$apt/etc/preferences.d" "$apt/etc/trusted.gpg.d" \
         "$apt/state/lists/partial" "$apt/cache/archives/partial" "$deps/src"
# Source packages only, trusted only when signed by Debian's archive key.
echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $suite main" >"$apt/etc/sources.list"
# The machine's apt.conf is still read (a proxy it names is needed here);
# everything apt writes or looks packages up in is DIR/apt's.  Whatever the
# machine's configuration says, nothing unsigned or unverified is taken.
apt_opts=(
    -o "Dir::Etc=$apt/etc"
    -o "Dir::State=$apt/state"
    -o "Dir::Cache=$apt/cache"
    -o "Dir::State::status=/var/lib/dpkg/status"
    -o "Acquire::AllowInsecureRepositories=false"
    -o "Acquire::AllowDowngradeToInsecureRepositories=false"
    -o "Acquire::AllowWeakRepositories=false"
    -o "APT::Get::AllowUnauthenticated=false"
    -o "Acquire::Languages=none"
    -q
)
t0=$(date +%s)
echo "libdeflate: apt-get update of $suite's source index (in $apt)"
# apt-get update exits 0 even when a Release file fails its signature
# check; -o APT::Update::Error-Mode=any makes every such failure an error.
apt-get "${apt_opts[@]}" -o APT::Update::Error-Mode=any update || {
    echo "libdeflate: apt-get update of Debian's source index failed" >&2; exit 1; }
# apt verified it; the same check once more, here, so that a log shows it.
release=$(ls "$apt/state/lists/"*"_dists_${suite}_InRelease" 2>/dev/null | head -1 || true)
[ -n "$release" ] || { echo "libdeflate: no signed Release file for $suite in $apt/state/lists" >&2; exit 1; }
LC_ALL=C gpgv --keyring "$keyring" "$release" 2>"$apt/gpgv.log" || {
    cat "$apt/gpgv.log" >&2; echo "libdeflate: the signature of $release does not verify" >&2; exit 1; }
echo "libdeflate: $(grep -m1 'Good signature' "$apt/gpgv.log" | sed 's/^gpgv: //') on $(basename "$release")"

# The files of the source package with their sizes and sums from the signed
# index: 'URI' NAME SIZE SHA256:HEX.
uris=$(cd "$deps/src" && apt-get "${apt_opts[@]}" source --print-uris libdeflate) || {
    echo "libdeflate: apt-get source --print-uris libdeflate failed" >&2; exit 1; }
dsc=$(sed -n "s/^'[^']*' \(libdeflate_[^ ]*\.dsc\) .*/\1/p" <<<"$uris")
version=${dsc#libdeflate_}
version=${version%.dsc}
case "$version" in
    "$upstream"-*) ;;
    *) echo "libdeflate: $suite serves libdeflate $version, not $upstream-*; the project is built with $upstream" >&2
       exit 1 ;;
esac
(cd "$deps/src" && apt-get "${apt_opts[@]}" source --download-only "libdeflate=$version") || {
    echo "libdeflate: apt-get source libdeflate=$version failed" >&2; exit 1; }
files=0
while read -r name size sum; do
    [ -n "$name" ] || continue
    want=${sum#SHA256:}
    [ "$want" != "$sum" ] || { echo "libdeflate: no SHA-256 sum in the index for $name" >&2; exit 1; }
    got=$(sha256sum "$deps/src/$name" | cut -d' ' -f1)
    [ "$got" = "$want" ] && [ "$(stat -c %s "$deps/src/$name")" = "$size" ] || {
        echo "libdeflate: $name does not match the signed index (sha256 $got, want $want)" >&2; exit 1; }
    files=$((files + 1))
done < <(sed -n "s/^'[^']*' \([^ ]*\) \([0-9]*\) \(.*\)$/\1 \2 \3/p" <<<"$uris")
[ "$files" -ge 2 ] || { echo "libdeflate: the index lists only $files files of libdeflate $version" >&2; exit 1; }
echo "libdeflate: $files files of libdeflate $version match the signed index"
(cd "$deps/src" && dpkg-source -x "$dsc" "$src_name" >"$deps/src/dpkg-source.log" 2>&1) || {
    cat "$deps/src/dpkg-source.log" >&2; echo "libdeflate: dpkg-source -x $dsc failed" >&2; exit 1; }
t1=$(date +%s)

echo "libdeflate: building $src_name's static library with $cc"
printf '%s\n' "$cflags" >"$deps/src/cflags.rsp"
make -C "$deps/src/$src_name" -s -j"$(nproc)" CC="$cc" AR="$ar" CFLAGS="@../cflags.rsp" \
    libdeflatestatic.lib >"$deps/src/make.log" 2>&1 || {
    tail -40 "$deps/src/make.log" >&2; echo "libdeflate: make of $src_name failed" >&2; exit 1; }
mkdir -p "$out/lib" "$out/include"
cp "$deps/src/$src_name/libdeflatestatic.lib" "$out/lib/libdeflate.a"
cp "$deps/src/$src_name/libdeflate.h" "$out/include/"
cp "$deps/src/$src_name/COPYING" "$out/COPYING"
stamp_text "$version" >"$out/stamp"
t2=$(date +%s)
echo "libdeflate: $version for mingw-w64 in $out (fetched and checked in $((t1 - t0)) s, built in $((t2 - t1)) s)"
