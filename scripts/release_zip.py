#!/usr/bin/env python3
"""Packs a folder into a zip that depends on nothing but the files' bytes and
names (scripts/release.sh):

    release_zip.py STAGE TOP EPOCH OUT

writes every file under STAGE/TOP into OUT as TOP/relative/path, in sorted
order (bytes of the UTF-8 names), each with the time EPOCH (seconds since
1970, as UTC; a zip holds it to two seconds), deflated at level 9, with no
extra fields and the same attributes for every member (a plain file, mode
0644, made on Unix), so that neither the build directory, the files' own
times, the umask nor the time zone reach the archive.  Directories get no
entries of their own.
"""
import os
import sys
import time
import zipfile


def main(argv):
    if len(argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    stage, top, epoch, out = argv[1], argv[2], int(argv[3]), argv[4]
    stamp = time.gmtime(epoch)[:6]
    names = []
    for dirpath, dirnames, filenames in os.walk(os.path.join(stage, top)):
        for f in filenames:
            full = os.path.join(dirpath, f)
            names.append(os.path.relpath(full, stage).replace(os.sep, "/"))
    names.sort(key=lambda n: n.encode("utf-8"))
    with zipfile.ZipFile(out, "w") as z:
        for n in names:
            info = zipfile.ZipInfo(n, date_time=stamp)
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(stage, n), "rb") as f:
                data = f.read()
            z.writestr(info, data, compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
