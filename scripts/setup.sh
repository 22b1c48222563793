#!/bin/bash
# Installs what the build and the tests need on a Debian 12 machine.  Safe to
# run again: it only installs packages that are missing.
# Usage: scripts/setup.sh              (no options)
#        scripts/setup.sh --help | -h  this text, nothing else
. "$(dirname "$0")/usage.sh" "$@"
set -euo pipefail

packages=(
    cmake ninja-build g++ zlib1g-dev libgtest-dev    # native tree
    libdeflate-dev                                   # the ZIP container's deflate, native
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev    # Windows tree
    dpkg-dev debian-archive-keyring gpgv make        # libdeflate's source package, checked and built for Windows (scripts/libdeflate.sh)
    binutils-mingw-w64-x86-64                        # objcopy, objdump: the release's stripping and checks
    googletest                                       # GoogleTest sources for the Windows tree
    wine wine64                                      # runs the Windows tests
    clang libclang-rt-14-dev                         # fuzz targets (libFuzzer)
    zip unzip                                        # Info-ZIP peers for archive tests
    pigz time                                        # the second anchor of bench/zip_bench.sh, its memory figures
    python3 util-linux                               # test helpers, flock
    locales                                          # ja_JP's sources: the code page 932 tests' locale
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all ${#packages[@]} packages are installed"
    exit 0
fi

echo "setup: missing packages: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
    echo "setup: not running as root, so nothing can be installed. Run:" >&2
    echo "    sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
    exit 1
fi

echo "setup: apt-get update"
if ! apt-get update -q; then
    echo "setup: apt-get update failed; check the package sources" >&2
    exit 1
fi
echo "setup: apt-get install ${missing[*]}"
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"; then
    echo "setup: apt-get install failed for: ${missing[*]}" >&2
    exit 1
fi
echo "setup: done"
