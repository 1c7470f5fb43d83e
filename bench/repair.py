#!/usr/bin/env python3
"""A first install of the whole sample pack from the local stand-in on loopback, side by side in
one run with the floor: the same files fetched one after another by one curl process into a
fresh folder, then hashed with `openssl dgst -sha256`.

curl keeps its connection open from one file to the next; the program's HTTP client opens a new
one for every request. For comparison the floor is also timed with a new connection per file
(curl asking the server to close after each answer), printed as the second floor.

    bench/repair.py [build folder] [rounds]

Both sides go through the stand-in's TLS proxy to the same pack source, and both start from an
empty folder in every round; folders are removed and the disk synced outside the timing, so that
no side pays for the write-back of the other's files. The repair runs through pvl_modpack_bench repair,
which calls the repair with an event sink, as the command does: its first and final checks, the
downloads, the clean-up and the Fabric and launcher profile steps (the launcher folder in a
private HOME). Rounds alternate, after one warm-up of each; medians are printed. Memory: the
repair's peak resident size against the largest file plus 80 MB.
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
fixtures = os.path.join(repo, "tests", "fixtures")


def timed(args, env):
    start = time.monotonic()
    done = subprocess.run(args, check=True, capture_output=True, text=True, env=env)
    return time.monotonic() - start, done.stdout


def start_standin():
    proc = subprocess.Popen(
        [sys.executable, os.path.join(repo, "tools", "standin", "standin.py"),
         "--exit-on-stdin-eof", "--fixtures", fixtures, "--manifest", manifest_file,
         "--pack-source", os.path.join(repo, "tools", "sample_pack.py") + ":pack_source"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, json.loads(proc.stdout.readline())


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", nargs="?", default=os.path.join(repo, "build"))
    p.add_argument("rounds", nargs="?", type=int, default=3)
    args = p.parse_args()

    subprocess.run(["cmake", "--build", args.build, "--target", "pvl_modpack_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    driver = os.path.join(args.build, "pvl_modpack_bench")
    with open(manifest_file, encoding="utf-8") as f:
        manifest = json.load(f)
    files = manifest["files"]
    total = sum(e["sizeBytes"] for e in files)
    largest = max(e["sizeBytes"] for e in files)

    standin, info = start_standin()
    work = tempfile.mkdtemp(prefix="pvl-bench-repair-")
    try:
        proxy = f"http://127.0.0.1:{info['proxy']}"
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and k not in ("SSL_CERT_DIR", "CURL_CA_BUNDLE",
                                                                  "APPDATA")}
        env.update({"HTTPS_PROXY": proxy, "SSL_CERT_FILE": info["ca"],
                    "HOME": os.path.join(work, "home")})

        data = os.path.join(work, "data")
        install = os.path.join(data, "instances", "quenrik", "stable")
        floor_dir = os.path.join(work, "floor")
        paths = [os.path.join(floor_dir, *e["path"].split("/")) for e in files]
        curl_config = os.path.join(work, "curl.conf")
        with open(curl_config, "w", encoding="utf-8") as f:
            for e, path in zip(files, paths):
                f.write(f'url = "{e["url"]}"\noutput = "{path}"\n')
        curl = ["curl", "--silent", "--show-error", "--fail", "--create-dirs", "--proxy", proxy,
                "--cacert", info["ca"], "--config", curl_config]
        curl_fresh = curl + ["--header", "Connection: close"]
        openssl = ["openssl", "dgst", "-sha256", "-r", *paths]
        repair = [driver, "repair", manifest_file, data]

        def fresh():
            for d in (data, floor_dir, env["HOME"]):
                shutil.rmtree(d, ignore_errors=True)
            os.makedirs(env["HOME"])
            # No write-back of the previous run's files goes on during the next one.
            os.sync()

        def run_repair():
            fresh()
            t, out = timed(repair, env)
            return t, json.loads(out)

        def run_floor(fetch=curl):
            fresh()
            t_curl, _ = timed(fetch, env)
            t_ssl, digests = timed(openssl, env)
            return t_curl + t_ssl, t_curl, digests

        # Warm-up, and proof that both sides end with the complete, verified pack.
        _, found = run_repair()
        if not found["ready"] or found["okFiles"] != len(files):
            sys.exit(f"the repair did not install the pack: {found}")
        _, _, digests = run_floor()
        if {line.split()[0] for line in digests.splitlines()} != {e["sha256"] for e in files}:
            sys.exit("the floor's digests differ from the manifest")

        times = {"repair": [], "floor": [], "curl": [], "fresh": []}
        peaks = []
        for _ in range(args.rounds):
            t, found = run_repair()
            times["repair"].append(t)
            peaks.append(found["maxRssKiB"] * 1024)
            t, t_curl, _ = run_floor()
            times["floor"].append(t)
            times["curl"].append(t_curl)
            times["fresh"].append(run_floor(curl_fresh)[0])
        t_repair = statistics.median(times["repair"])
        t_floor = statistics.median(times["floor"])
        t_curl = statistics.median(times["curl"])
        t_fresh = statistics.median(times["fresh"])
        peak = max(peaks)
        budget = largest + 80 * 1024 * 1024

        print(f"pack: {len(files)} files, {total:,} bytes (largest {largest:,}); "
              f"rounds: {args.rounds} (medians)")
        print(f"first install {t_repair * 1000:.0f} ms ({total / t_repair / 1e6:.0f} MB/s), "
              f"floor {t_floor * 1000:.0f} ms (curl {t_curl * 1000:.0f} ms + openssl dgst "
              f"{(t_floor - t_curl) * 1000:.0f} ms), ratio {t_repair / t_floor:.3f} "
              f"(target <= 1.25)")
        print(f"floor with a new connection per file {t_fresh * 1000:.0f} ms, "
              f"ratio {t_repair / t_fresh:.3f}")
        print(f"repair peak resident size {peak / 2**20:.1f} MiB, largest file + 80 MB "
              f"{budget / 2**20:.1f} MiB, ratio {peak / budget:.3f} (target <= 1.00)")
    finally:
        standin.stdin.close()
        standin.stdout.close()
        standin.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
