#!/usr/bin/env python3
"""The sample Quenrik pack: its manifest, and file contents made from each manifest entry.

    tools/sample_pack.py manifest [--out FILE] [--web-host HOST] [--game-server ADDRESS]
    tools/sample_pack.py write DIR [--manifest FILE]    the pack's files, as an install folder
    tools/sample_pack.py verify [--manifest FILE]       regenerates the manifest and compares

Every archive's bytes follow from its path and declared size alone, so a local stand-in can serve
the whole pack (about 561 MB) without storing it:

    tools/standin/standin.py --pack-source tools/sample_pack.py:pack_source

"servers.dat" is the game's uncompressed NBT server list with one entry naming the game server.
The web host and game server default to the build settings in cmake/settings.cmake; the
environment variables PVL_WEB_HOST and PVL_GAME_SERVER override them for the stand-in's use.
Python standard library only.
"""

import argparse
import base64
import hashlib
import json
import math
import os
import re
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, ".."))
DEFAULT_MANIFEST = os.path.join(REPO, "config", "quenrik-manifest.json")

FILES_PATH = "/launcher/quenrik/stable/files/"
SERVERS_DAT = "servers.dat"
MOD_COUNT = 105
TOTAL_BYTES = 561_081_993
SMALLEST = 5_157
LARGEST = 135_801_550
BLOCK = 1 << 16


def build_setting(name, fallback):
    if os.environ.get(name):
        return os.environ[name]
    try:
        with open(os.path.join(REPO, "cmake", "settings.cmake"), encoding="utf-8") as f:
            m = re.search(r'set\(' + name + r'\s+"([^"]*)"', f.read())
            if m:
                return m.group(1)
    except OSError:
        pass
    return fallback


def web_host():
    return build_setting("PVL_WEB_HOST", "www.veskor.example")


def game_server():
    return build_setting("PVL_GAME_SERVER", "play.veskor.example")


# ---------------------------------------------------------------------------------------------
# Contents


def archive_chunks(path, size):
    """The bytes of a pack archive, in pieces of 64 KiB: SHAKE-128 of the path and block number."""
    seed = hashlib.sha256(b"quenrik sample pack\0" + path.encode("utf-8")).digest()
    for index, offset in enumerate(range(0, size, BLOCK)):
        yield hashlib.shake_128(seed + index.to_bytes(8, "big")).digest(min(BLOCK, size - offset))


def png_chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def stored_zlib(data):
    """A zlib stream of stored blocks: the same bytes whichever zlib build runs this."""
    out = bytearray(b"\x78\x01")
    for start in range(0, len(data), 65535):
        piece = data[start:start + 65535]
        final = 1 if start + 65535 >= len(data) else 0
        out += bytes([final]) + struct.pack("<HH", len(piece), len(piece) ^ 0xFFFF) + piece
    out += struct.pack(">I", zlib.adler32(data))
    return bytes(out)


def server_icon():
    """A 64 x 64 palette PNG: a green diamond on dark stone, as the server list shows it."""
    palette = [(24, 26, 30), (38, 41, 47), (52, 56, 63), (70, 75, 84),
               (18, 92, 64), (28, 128, 86), (44, 168, 110), (120, 220, 160),
               (230, 236, 240), (196, 160, 70)]
    noise = hashlib.shake_128(b"quenrik server icon").digest(64 * 64)
    rows = bytearray()
    for y in range(64):
        rows.append(0)  # filter type none
        for x in range(64):
            d = abs(x - 31.5) + abs(y - 31.5)
            n = noise[y * 64 + x]
            if d < 6:
                c = 8 if n % 5 else 7
            elif d < 22:
                c = 4 + min(3, int((22 - d) / 5) + (n & 1))
            elif d < 24:
                c = 9
            else:
                c = n % 4
            rows.append(c)
    header = struct.pack(">IIBBBBB", 64, 64, 8, 3, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) +
            png_chunk(b"PLTE", bytes(v for rgb in palette for v in rgb)) +
            png_chunk(b"IDAT", stored_zlib(bytes(rows))) + png_chunk(b"IEND", b""))


def nbt_string(text):
    data = text.encode("utf-8")
    return struct.pack(">H", len(data)) + data


def nbt_named(tag, name):
    return bytes([tag]) + nbt_string(name)


def servers_dat(address=None):
    """The game's server list: root compound, list "servers" of one compound, uncompressed."""
    address = address or game_server()
    entry = (nbt_named(8, "ip") + nbt_string(address) +
             nbt_named(8, "name") + nbt_string("Quenrik of Veskor") +
             nbt_named(8, "icon") + nbt_string(base64.b64encode(server_icon()).decode("ascii")) +
             nbt_named(1, "acceptTextures") + b"\x01" +
             b"\x00")
    return (nbt_named(10, "") + nbt_named(9, "servers") + bytes([10]) + struct.pack(">i", 1) +
            entry + b"\x00")


class Content:
    """A file's bytes as a stream of pieces with a known length (the stand-in streams these)."""

    def __init__(self, length, pieces):
        self.length = length
        self.pieces = pieces

    def __len__(self):
        return self.length

    def __iter__(self):
        return iter(self.pieces())


def content_of(entry, server=None):
    path = entry.get("path")
    if path == SERVERS_DAT:
        data = servers_dat(server)
        return Content(len(data), lambda: [data])
    size = entry.get("sizeBytes")
    if not isinstance(path, str) or not isinstance(size, int) or size < 0:
        return None
    return Content(size, lambda: archive_chunks(path, size))


def pack_source(entry):
    """For the stand-in: a manifest entry to its bytes (streamed), None for an unknown file."""
    return content_of(entry)


def digest_of(content):
    h = hashlib.sha256()
    for piece in content:
        h.update(piece)
    return h.hexdigest()


# ---------------------------------------------------------------------------------------------
# The manifest

FIRST = ["Ashen", "Briar", "Cinder", "Dusk", "Ember", "Fathom", "Gilded", "Hollow", "Iron",
         "Juniper", "Kestrel", "Lantern", "Moss", "Nether", "Oaken", "Pike", "Quarry", "Rune",
         "Salt", "Thorn", "Umber", "Vale", "Willow", "Yarrow", "Zephyr"]
SECOND = ["Forge", "Hearth", "Paths", "Caves", "Banners", "Roads", "Barrels", "Kilns", "Shrines",
          "Lanterns", "Mills", "Wagons", "Bridges", "Cellars", "Looms", "Bells", "Towers",
          "Orchards", "Sails", "Crypts", "Ledgers"]
SUFFIX = ["", " Core", " Lib", " Tweaks", " API", " Plus", " Expanded", " Compat"]


def mod_names():
    """105 archive names in the forms real packs show: blanks, "+", "-", "_" and dots."""
    names, seen, i = [], set(), 0
    while len(names) < MOD_COUNT:
        h = hashlib.sha256(b"quenrik mod %d" % i).digest()
        i += 1
        title = FIRST[h[0] % len(FIRST)] + " " + SECOND[h[1] % len(SECOND)] + \
            SUFFIX[h[2] % len(SUFFIX)]
        key = title.lower()
        if key in seen:
            continue
        seen.add(key)
        version = f"{h[3] % 4}.{h[4] % 12}.{h[5] % 20}"
        slug = key.replace(" ", "-")
        form = h[6] % 6
        if form == 0:
            name = f"{title} {version}.jar"
        elif form == 1:
            name = f"{slug}-{version}+1.21.1.jar"
        elif form == 2:
            name = f"{key.replace(' ', '_')}-fabric-1.21.1-{version}.jar"
        elif form == 3:
            name = f"{slug}-mc1.21.1-{version}.jar"
        elif form == 4:
            name = f"{title.replace(' ', '')}-{version}-beta.{h[7] % 9 + 1}+fabric.jar"
        else:
            name = f"{slug}_{version}.jar"
        names.append(name)
    return sorted(names, key=str.lower)


def mod_sizes(count, total):
    """Sizes spread over the range on a log scale, the first the smallest and the last the
    largest, adding up to exactly `total`."""
    low, high = math.log(40_000), math.log(24_000_000)
    raw = []
    for i in range(count - 2):
        h = hashlib.sha256(b"quenrik size %d" % i).digest()
        u = int.from_bytes(h[:8], "big") / 2**64
        raw.append(math.exp(low + (high - low) * u))
    rest = total - SMALLEST - LARGEST
    scale = rest / sum(raw)
    sizes = [max(SMALLEST + 1, min(LARGEST - 1, round(r * scale))) for r in raw]
    sizes[sizes.index(max(sizes))] += rest - sum(sizes)
    out = [SMALLEST] + sizes + [LARGEST]
    assert sum(out) == total and min(out) == SMALLEST and max(out) == LARGEST
    return out


def file_url(host, path):
    encoded = path.replace(" ", "%20").replace("+", "%2B")
    return "https://" + host + FILES_PATH + encoded


def build_manifest(host=None, server=None):
    host = host or web_host()
    server = server or game_server()
    servers = servers_dat(server)
    names = mod_names()
    sizes = mod_sizes(len(names), TOTAL_BYTES - len(servers))
    # The smallest and largest sizes go to archives in the middle of the list, not its ends.
    order = sorted(range(len(names)), key=lambda i: hashlib.sha256(names[i].encode()).digest())
    files = []
    for index, name in enumerate(names):
        path = "mods/" + name
        size = sizes[order.index(index)]
        files.append({"path": path, "url": file_url(host, path),
                      "sha256": digest_of(archive_chunks(path, size)),
                      "sizeBytes": size, "required": True})
    files.append({"path": SERVERS_DAT, "url": file_url(host, SERVERS_DAT),
                  "sha256": hashlib.sha256(servers).hexdigest(), "sizeBytes": len(servers),
                  "required": True})
    return {
        "schemaVersion": 1,
        "gameId": "quenrik",
        "channel": "stable",
        "displayName": "Quenrik of Veskor",
        "minecraft": {"version": "1.21.1", "loader": "fabric", "javaMajor": 21},
        "files": files,
        "removeExtraFilesUnder": ["mods"],
        "launch": {"jvmArgs": ["-Xmx6G", "-Xms2G"],
                   "gameArgs": ["--quickPlayMultiplayer", server]},
    }


def manifest_text(manifest):
    return json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"


# ---------------------------------------------------------------------------------------------
# Commands


def manifest_game_server(manifest):
    args = (manifest.get("launch") or {}).get("gameArgs") or []
    for flag, value in zip(args, args[1:]):
        if flag == "--quickPlayMultiplayer":
            return value
    return None


def write_pack(folder, manifest):
    server = manifest_game_server(manifest)
    for entry in manifest["files"]:
        content = content_of(entry, server)
        if content is None:
            continue
        parts = [p for p in entry["path"].split("/") if p not in ("", ".")]
        if not parts or ".." in parts or entry["path"].startswith("/"):
            raise ValueError("refusing to write outside the folder: " + entry["path"])
        target = os.path.join(folder, *parts)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            for piece in content:
                f.write(piece)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = p.add_subparsers(dest="command", required=True)
    m = sub.add_parser("manifest", help="write the sample manifest")
    m.add_argument("--out", default=DEFAULT_MANIFEST, help="'-' for standard output")
    m.add_argument("--web-host")
    m.add_argument("--game-server")
    w = sub.add_parser("write", help="write the pack's files into a folder")
    w.add_argument("folder")
    w.add_argument("--manifest", default=DEFAULT_MANIFEST)
    v = sub.add_parser("verify", help="check that a manifest is what this generator makes")
    v.add_argument("--manifest", default=DEFAULT_MANIFEST)
    v.add_argument("--web-host")
    v.add_argument("--game-server")
    args = p.parse_args(argv)

    if args.command == "manifest":
        text = manifest_text(build_manifest(args.web_host, args.game_server))
        if args.out == "-":
            sys.stdout.write(text)
        else:
            with open(args.out, "w", encoding="utf-8") as f:
                f.write(text)
        return 0
    if args.command == "write":
        with open(args.manifest, encoding="utf-8") as f:
            write_pack(args.folder, json.load(f))
        return 0
    with open(args.manifest, encoding="utf-8") as f:
        existing = f.read()
    if existing != manifest_text(build_manifest(args.web_host, args.game_server)):
        print(f"{args.manifest} differs from the generated sample manifest", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
