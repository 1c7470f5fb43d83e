#!/usr/bin/env python3
"""A first install of the whole sample pack from the local stand-in on loopback, side by side in
one run with its floor: the same files fetched one after another by one curl process into a
fresh folder, then hashed once with `openssl dgst -sha256` (and, for comparison, twice: the
install itself verifies every file again after its downloads).

    bench/repair.py [build folder] [rounds] [--against OTHER_BUILD] [--no-sha-ni]

The pack is written to disk once (tools/sample_pack.py write) and the stand-in serves those files
from disk in large reads, so that serving costs little beside the client's own work; the figures
first show the server's rate (curl into /dev/null) against one hash pass over the same files, to
show whether the install is bounded by the server or by the client. Both sides go through the
stand-in's TLS proxy, and both start from an empty folder in every round; folders are removed and
the disk synced outside the timing, so that no side pays for the write-back of the other's files.
The repair runs through pvl_modpack_bench repair, which calls the repair with an event sink, as
the command does: its first and final checks, the downloads, the clean-up and the Fabric and
launcher profile steps (the launcher folder in a private HOME). Rounds alternate, after one
warm-up of each; medians are printed. --against times a second build's repair in the same rounds
(before and after a change). --no-sha-ni keeps OpenSSL, on both sides, from using the CPU's SHA
instructions, as on a CPU without them. CPU seconds are user and system time of the processes
of each side. Memory: the repair's peak resident size, as the driver itself reads it (VmHWM)
before it exits; its rusage, its parent's wait4 too, would still hold this script's own peak,
which exec leaves there.
"""

import argparse
import json
import os
import resource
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
# CPUID leaf 7 EBX bit 29 (the SHA extensions) masked off in OpenSSL's view of the CPU.
no_sha_ni = ":~0x20000000"


def children_cpu():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def timed(args, env):
    """Wall seconds, standard output and the child's CPU seconds."""
    start, cpu = time.monotonic(), children_cpu()
    done = subprocess.run(args, check=True, capture_output=True, text=True, env=env)
    return time.monotonic() - start, done.stdout, children_cpu() - cpu


def start_standin(pack):
    proc = subprocess.Popen(
        [sys.executable, os.path.join(repo, "tools", "standin", "standin.py"),
         "--exit-on-stdin-eof", "--fixtures", fixtures, "--manifest", manifest_file,
         "--pack-files", pack],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, json.loads(proc.stdout.readline())


def driver_of(build):
    subprocess.run(["cmake", "--build", build, "--target", "pvl_modpack_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "pvl_modpack_bench")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", nargs="?", default=os.path.join(repo, "build"))
    p.add_argument("rounds", nargs="?", type=int, default=5)
    p.add_argument("--against", help="another build folder whose repair is timed alongside")
    p.add_argument("--no-sha-ni", action="store_true",
                   help="hash without the CPU's SHA instructions, on both sides")
    args = p.parse_args()

    drivers = {"repair": driver_of(args.build)}
    if args.against:
        drivers["against"] = driver_of(args.against)
    with open(manifest_file, encoding="utf-8") as f:
        manifest = json.load(f)
    files = manifest["files"]
    total = sum(e["sizeBytes"] for e in files)

    work = tempfile.mkdtemp(prefix="pvl-bench-repair-")
    pack = os.path.join(work, "pack")
    subprocess.run([sys.executable, os.path.join(repo, "tools", "sample_pack.py"), "write", pack,
                    "--manifest", manifest_file], check=True)
    standin, info = start_standin(pack)
    try:
        proxy = f"http://127.0.0.1:{info['proxy']}"
        env = {k: v for k, v in os.environ.items()
               if not k.lower().endswith("_proxy") and k not in ("SSL_CERT_DIR", "CURL_CA_BUNDLE",
                                                                  "APPDATA", "OPENSSL_ia32cap")}
        env.update({"HTTPS_PROXY": proxy, "SSL_CERT_FILE": info["ca"],
                    "HOME": os.path.join(work, "home")})
        if args.no_sha_ni:
            env["OPENSSL_ia32cap"] = no_sha_ni

        data = os.path.join(work, "data")
        floor_dir = os.path.join(work, "floor")
        paths = [os.path.join(floor_dir, *e["path"].split("/")) for e in files]
        served = [os.path.join(pack, *e["path"].split("/")) for e in files]
        curl_config = os.path.join(work, "curl.conf")
        null_config = os.path.join(work, "null.conf")
        with open(curl_config, "w", encoding="utf-8") as f, \
                open(null_config, "w", encoding="utf-8") as g:
            for e, path in zip(files, paths):
                f.write(f'url = "{e["url"]}"\noutput = "{path}"\n')
                g.write(f'url = "{e["url"]}"\noutput = "/dev/null"\n')
        curl = ["curl", "--silent", "--show-error", "--fail", "--create-dirs", "--proxy", proxy,
                "--cacert", info["ca"]]
        openssl = ["openssl", "dgst", "-sha256", "-r"]

        def fresh():
            for d in (data, floor_dir, env["HOME"]):
                shutil.rmtree(d, ignore_errors=True)
            os.makedirs(env["HOME"])
            # No write-back of the previous run's files goes on during the next one.
            os.sync()

        def run_repair(name):
            fresh()
            t, out, cpu = timed([drivers[name], "repair", manifest_file, data], env)
            return t, json.loads(out), cpu

        def run_floor():
            fresh()
            t_curl, _, c_curl = timed(curl + ["--config", curl_config], env)
            t_first, digests, c_first = timed(openssl + paths, env)
            t_second, _, c_second = timed(openssl + paths, env)
            return t_curl, t_first, t_second, digests, c_curl + c_first, c_second

        # Warm-up, and proof that every side ends with the complete, verified pack.
        for name in drivers:
            _, found, _ = run_repair(name)
            if not found["ready"] or found["okFiles"] != len(files):
                sys.exit(f"the {name} build did not install the pack: {found}")
        digests = run_floor()[3]
        if {line.split()[0] for line in digests.splitlines()} != {e["sha256"] for e in files}:
            sys.exit("the floor's digests differ from the manifest")
        timed(curl + ["--config", null_config], env)

        times = {k: [] for k in ("serve", "hash", "curl", "one", "two", *drivers)}
        cpus = {k: [] for k in ("one", "two", *drivers)}
        peaks = {name: [] for name in drivers}
        for _ in range(args.rounds):
            times["serve"].append(timed(curl + ["--config", null_config], env)[0])
            times["hash"].append(timed(openssl + served, env)[0])
            for name in drivers:
                t, found, cpu = run_repair(name)
                times[name].append(t)
                cpus[name].append(cpu)
                peaks[name].append(found["maxRssKiB"] / 1024)
            t_curl, t_first, t_second, _, c_one, c_second = run_floor()
            times["curl"].append(t_curl)
            times["one"].append(t_curl + t_first)
            times["two"].append(t_curl + t_first + t_second)
            cpus["one"].append(c_one)
            cpus["two"].append(c_one + c_second)
        m = {k: statistics.median(v) for k, v in times.items()}
        c = {k: statistics.median(v) for k, v in cpus.items()}

        def rate(t):
            return f"{total / t / 1e6:.0f} MB/s"

        print(f"pack: {len(files)} files, {total:,} bytes; rounds: {args.rounds} (medians)"
              + ("; without SHA instructions" if args.no_sha_ni else "")
              + "; load average %.1f (%d CPUs)" % (os.getloadavg()[0], os.cpu_count()))
        print(f"server: curl into /dev/null {m['serve'] * 1000:.0f} ms ({rate(m['serve'])}); "
              f"one hash pass over the served files {m['hash'] * 1000:.0f} ms "
              f"({rate(m['hash'])}); server/hash time {m['serve'] / m['hash']:.2f}")
        print(f"floor: curl {m['curl'] * 1000:.0f} ms, + one openssl dgst pass "
              f"{m['one'] * 1000:.0f} ms ({c['one']:.2f} CPU-s), + two passes "
              f"{m['two'] * 1000:.0f} ms ({c['two']:.2f} CPU-s)")
        for name in drivers:
            label = "first install" if name == "repair" else f"first install ({args.against})"
            print(f"{label} {m[name] * 1000:.0f} ms ({rate(m[name])}, {c[name]:.2f} CPU-s): "
                  f"ratio to curl + one pass {m[name] / m['one']:.3f} (target <= 1.00), "
                  f"to curl + two passes {m[name] / m['two']:.3f}; "
                  f"peak resident size {max(peaks[name]):.1f} MiB")
    finally:
        standin.stdin.close()
        standin.stdout.close()
        standin.wait(10)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
