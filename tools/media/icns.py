#!/usr/bin/env python3
"""Packs PNG files into an Apple icon container.

    icns.py OUT.icns TYPE=FILE.png [TYPE=FILE.png ...]     e.g. ic07=128.png ic08=256.png

Each entry is a four-letter type, a big-endian length that counts its own 8-byte header, and
the PNG bytes; the file starts with "icns" and the total length.
"""
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__.strip())
    entries = b""
    for spec in argv[2:]:
        kind, _, path = spec.partition("=")
        if len(kind) != 4 or not path:
            sys.exit(f"bad entry {spec!r}: expected TYPE=FILE.png")
        with open(path, "rb") as f:
            data = f.read()
        if not data.startswith(PNG_SIGNATURE):
            sys.exit(f"{path} is not a PNG file")
        entries += kind.encode("ascii") + struct.pack(">I", len(data) + 8) + data
    with open(argv[1], "wb") as f:
        f.write(b"icns" + struct.pack(">I", len(entries) + 8) + entries)


if __name__ == "__main__":
    main(sys.argv)
