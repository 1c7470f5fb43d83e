#!/usr/bin/env python3
"""A full modpack check of the whole sample pack on disk (hot cache), side by side with
`openssl dgst -sha256` over the same files, in one run.

    bench/modpack_check.py [build folder] [rounds] [--pack DIR]

The pack (about 561 MB) is written by tools/sample_pack.py into a temporary folder unless --pack
names a folder that already holds it. Both sides are timed as whole processes, rounds
alternating, after one warm-up pass of each; medians are printed. The check runs through
pvl_modpack_bench check, which calls the check with an event sink, as the command does. Memory: the check's
peak resident size over the whole pack against a check of the smallest file alone.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.normpath(os.path.join(here, ".."))
manifest_file = os.path.join(repo, "config", "quenrik-manifest.json")


def timed(args):
    start = time.monotonic()
    done = subprocess.run(args, check=True, capture_output=True, text=True)
    return time.monotonic() - start, done.stdout


def pack_paths(folder, manifest):
    return [os.path.join(folder, *e["path"].split("/")) for e in manifest["files"]]


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", nargs="?", default=os.path.join(repo, "build"))
    p.add_argument("rounds", nargs="?", type=int, default=5)
    p.add_argument("--pack", help="a folder already holding the sample pack")
    args = p.parse_args()

    subprocess.run(["cmake", "--build", args.build, "--target", "pvl_modpack_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    driver = os.path.join(args.build, "pvl_modpack_bench")
    with open(manifest_file, encoding="utf-8") as f:
        manifest = json.load(f)

    tmp = None if args.pack else tempfile.mkdtemp(prefix="pvl-bench-pack-")
    try:
        folder = args.pack or tmp
        if tmp:
            subprocess.run([sys.executable, os.path.join(repo, "tools", "sample_pack.py"), "write",
                            folder, "--manifest", manifest_file], check=True)
        paths = pack_paths(folder, manifest)
        total = sum(os.path.getsize(x) for x in paths)
        openssl = ["openssl", "dgst", "-sha256", "-r", *paths]
        check = [driver, "check", manifest_file, folder]

        # Warm-up, and proof that both sides read the same, complete pack.
        _, found = timed(check)
        found = json.loads(found)
        if not found["ready"] or found["okFiles"] != len(paths):
            sys.exit(f"the pack in {folder} does not match the manifest: {found}")
        _, digests = timed(openssl)
        expected = {e["sha256"] for e in manifest["files"]}
        if {line.split()[0] for line in digests.splitlines()} != expected:
            sys.exit("openssl digests differ from the manifest")

        times = {"check": [], "openssl": []}
        for _ in range(args.rounds):
            times["check"].append(timed(check)[0])
            times["openssl"].append(timed(openssl)[0])
        t_check = statistics.median(times["check"])
        t_ssl = statistics.median(times["openssl"])

        smallest = min(manifest["files"], key=lambda e: e.get("sizeBytes") or 0)
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as one:
            json.dump(dict(manifest, files=[smallest]), one)
        try:
            small = json.loads(timed([driver, "check", one.name, folder])[1])
        finally:
            os.unlink(one.name)

        print(f"pack: {len(paths)} files, {total:,} bytes; rounds: {args.rounds} (medians)")
        print(f"full check {t_check * 1000:.0f} ms ({total / t_check / 1e9:.2f} GB/s), "
              f"openssl dgst -sha256 {t_ssl * 1000:.0f} ms ({total / t_ssl / 1e9:.2f} GB/s), "
              f"ratio {t_check / t_ssl:.3f} (target <= 1.10)")
        print(f"check peak resident size: whole pack (largest file "
              f"{max(os.path.getsize(x) for x in paths):,} bytes) {found['maxRssKiB'] / 1024:.1f} "
              f"MiB, smallest file alone ({smallest['sizeBytes']:,} bytes) "
              f"{small['maxRssKiB'] / 1024:.1f} MiB")
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
