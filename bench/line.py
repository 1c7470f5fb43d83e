#!/usr/bin/env python3
"""A first install over a simulated line between two network namespaces, side by side in one run
with curl fetching the same files one after another and aria2c -j8 checking their SHA-256, on the
same line and the same server.

    sudo bench/line.py [build folder] [--rtt-ms 80] [--rate-mbit 50] [--packs 50,200,800,mixed]

Needs root, iproute2, vde_switch and wirefilter (Debian's vde-switch and vde-wirefilter: this
kind of kernel has no netem), curl and aria2c. The client and the server each get a namespace of
their own; a third holds the line: the client's link goes through a vde hub and a wirefilter that
delays each direction by half the round trip and bounds it to the rate. The server is the local
stand-in (tools/standin), serving the pack from disk through its TLS proxy; before each pack,
curl into /dev/null on the server's own side shows that it outruns the line.

Packs of 50, 200 and 800 files of the same total (100 MB) show what each extra file costs (the
slope of the time over the file count, in seconds per extra file); the mixed pack has 3 large
files and 200 of 10 kB to 5 MB, 500 MB in all. The launcher's side is pvl_modpack_bench repair:
the repair command on an empty folder (its two checks, the downloads, the clean-up and the Fabric
and launcher profile steps). For each side the server's accepted connections and its pack-file
requests are counted. Everything this script starts (namespaces, hub, filter, stand-in) is gone
when it ends.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.normpath(os.path.join(here, ".."))
sys.path.insert(0, os.path.join(repo, "tools"))
import sample_pack  # noqa: E402  (the web host setting)

fixtures = os.path.join(repo, "tests", "fixtures")
files_path = "/launcher/quenrik/stable/files/"
client_ip, server_ip = "10.231.7.1", "10.231.7.2"


def sh(*args, **kw):
    return subprocess.run(list(args), check=True, **kw)


def in_ns(ns, *args):
    return ["ip", "netns", "exec", ns, *args]


class Line:
    """Client and server namespaces joined through a delayed, rate-bound link."""

    def __init__(self, work, rtt_ms, rate_bytes):
        tag = f"pvl-line-{os.getpid()}"
        self.c, self.s, self.m = tag + "-c", tag + "-s", tag + "-m"
        self.procs = []
        for ns in (self.c, self.s, self.m):
            sh("ip", "netns", "add", ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        m = self.m
        sh("ip", "-n", m, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", m, "link", "add", "brc", "type", "bridge")
        sh("ip", "-n", m, "link", "add", "c1", "type", "veth", "peer", "name", "c0", "netns",
           self.c)
        sh("ip", "-n", m, "link", "add", "s1", "type", "veth", "peer", "name", "s0", "netns",
           self.s)
        for tap in ("ta", "tb"):
            sh("ip", "-n", m, "tuntap", "add", tap, "mode", "tap")
        for dev, master in (("c1", "brc"), ("ta", "brc"), ("tb", "br0"), ("s1", "br0")):
            sh("ip", "-n", m, "link", "set", dev, "master", master)
        for dev in ("br0", "brc", "c1", "s1", "ta", "tb"):
            sh("ip", "-n", m, "link", "set", dev, "up")
        for ns, dev, ip in ((self.c, "c0", client_ip), (self.s, "s0", server_ip)):
            sh("ip", "-n", ns, "addr", "add", ip + "/24", "dev", dev)
            sh("ip", "-n", ns, "link", "set", dev, "up")
        sock = os.path.join(work, "hub")
        log = open(os.path.join(work, "line.log"), "w")
        self.procs.append(subprocess.Popen(
            in_ns(m, "vde_switch", "--hub", "--tap", "ta", "--sock", sock),
            stdin=subprocess.PIPE, stdout=log, stderr=log, start_new_session=True))
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(sock, "ctl")) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.procs.append(subprocess.Popen(
            in_ns(m, "wirefilter", "-v", f"{sock}:tap://tb", "-d", str(rtt_ms / 2),
                  "-b", str(rate_bytes)),
            stdin=subprocess.PIPE, stdout=log, stderr=log, start_new_session=True))

    def close(self):
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        for ns in (self.c, self.s, self.m):
            subprocess.run(["ip", "netns", "del", ns], check=False)


def make_pack(folder, sizes):
    """Random files of these sizes under mods/, and their manifest."""
    base = json.load(open(os.path.join(repo, "config", "quenrik-manifest.json"), encoding="utf-8"))
    host = sample_pack.web_host()
    files = []
    for i, size in enumerate(sizes):
        path = f"mods/file-{i:04d}.jar"
        data = random.randbytes(size)
        os.makedirs(os.path.join(folder, "mods"), exist_ok=True)
        with open(os.path.join(folder, path), "wb") as f:
            f.write(data)
        files.append({"path": path, "url": f"https://{host}{files_path}{path}",
                      "sha256": hashlib.sha256(data).hexdigest(), "sizeBytes": size})
    base["files"] = files
    return base


def pack_sizes(name, total):
    if name == "mixed":
        rnd = random.Random(7)
        small = [int(10_000 * (500 ** rnd.random())) for _ in range(200)]
        large = (5 * total - sum(small)) // 3
        return [large] * 3 + small
    n = int(name)
    return [total // n] * n


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", nargs="?", default=os.path.join(repo, "build"))
    p.add_argument("--rtt-ms", type=float, default=80)
    p.add_argument("--rate-mbit", type=float, default=50)
    p.add_argument("--packs", default="50,200,800,mixed")
    p.add_argument("--total-mb", type=int, default=100,
                   help="the size of the 50-, 200- and 800-file packs (the mixed pack: 5 times it)")
    p.add_argument("--no-build", action="store_true", help="use the build's driver as it is")
    args = p.parse_args()
    if os.geteuid() != 0:
        sys.exit("the line bench makes network namespaces: run it as root")
    for tool in ("vde_switch", "wirefilter", "curl", "aria2c", "ip"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing")
    if not args.no_build:
        subprocess.run(["cmake", "--build", args.build, "--target", "pvl_modpack_bench"],
                       check=True, stdout=subprocess.DEVNULL)
    driver = os.path.join(os.path.abspath(args.build), "pvl_modpack_bench")
    rate = int(args.rate_mbit * 1e6 / 8)
    total = args.total_mb * 1_000_000

    # A stop by signal still takes the namespaces and the processes down.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    work = tempfile.mkdtemp(prefix="pvl-bench-line-")
    line = Line(work, args.rtt_ms, rate)
    standin = None
    try:
        rtt = measure_rtt(line)
        print(f"line: {args.rtt_ms:g} ms round trip asked, {rtt * 1000:.1f} ms measured "
              f"(TCP connect), {args.rate_mbit:g} Mbit/s ({rate / 1e6:.2f} MB/s); "
              f"load average {os.getloadavg()[0]:.1f} ({os.cpu_count()} CPUs)")
        rows = []
        for name in args.packs.split(","):
            pack = os.path.join(work, "pack-" + name)
            manifest = make_pack(pack, pack_sizes(name, total))
            manifest_file = os.path.join(work, f"manifest-{name}.json")
            with open(manifest_file, "w", encoding="utf-8") as f:
                json.dump(manifest, f)
            standin, info = start_standin(line, manifest_file, pack)
            rows.append(run_pack(line, info, name, manifest, manifest_file, driver, work))
            stop(standin)
            standin = None
            shutil.rmtree(pack, ignore_errors=True)
        report(rows)
    finally:
        if standin:
            stop(standin)
        line.close()
        shutil.rmtree(work, ignore_errors=True)


def measure_rtt(line):
    """The smallest TCP connect time of a few to a listener on the server's side."""
    server = subprocess.Popen(in_ns(line.s, sys.executable, "-c", (
        "import socket,sys\n"
        f"s=socket.socket(); s.bind(('{server_ip}', 7999)); s.listen(16)\n"
        "sys.stdout.write('up\\n'); sys.stdout.flush()\n"
        "while True:\n"
        "    c,_=s.accept(); c.close()\n")), stdout=subprocess.PIPE, text=True)
    server.stdout.readline()
    probe = subprocess.run(in_ns(line.c, sys.executable, "-c", (
        "import socket,time\n"
        "best=9\n"
        "for _ in range(5):\n"
        "    t=time.monotonic(); c=socket.create_connection(('%s', 7999)); "
        "best=min(best,time.monotonic()-t); c.close()\n"
        "print(best)\n") % server_ip), check=True, capture_output=True, text=True)
    server.kill()
    server.wait()
    return float(probe.stdout)


def start_standin(line, manifest_file, pack):
    proc = subprocess.Popen(
        in_ns(line.s, sys.executable, os.path.join(repo, "tools", "standin", "standin.py"),
              "--exit-on-stdin-eof", "--bind", server_ip, "--fixtures", fixtures,
              "--manifest", manifest_file, "--pack-files", pack),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    return proc, json.loads(proc.stdout.readline())


def stop(standin):
    proc = standin[0] if isinstance(standin, tuple) else standin
    proc.stdin.close()
    proc.stdout.close()
    proc.wait(10)


def passive_opens(ns):
    """Connections the server's namespace has accepted so far."""
    text = subprocess.run(in_ns(ns, "cat", "/proc/net/snmp"), check=True, capture_output=True,
                          text=True).stdout.splitlines()
    tcp = [line.split() for line in text if line.startswith("Tcp:")]
    return int(tcp[1][tcp[0].index("PassiveOpens")])


def control(line, info, path, body=None):
    code = (
        "import sys,urllib.request\n"
        "r=urllib.request.Request(sys.argv[1],data=sys.argv[2].encode() if len(sys.argv)>2 "
        "else None,method='POST' if len(sys.argv)>2 else 'GET')\n"
        "sys.stdout.write(urllib.request.urlopen(r).read().decode())\n")
    extra = [body] if body is not None else []
    return subprocess.run(in_ns(line.s, sys.executable, "-c", code,
                                f"http://{server_ip}:{info['http']}{path}", *extra),
                          check=True, capture_output=True, text=True).stdout


def counted(line, info, run):
    """Seconds of `run`, what it printed, and the server's connections and pack-file requests."""
    control(line, info, "/__reset", "")
    before = passive_opens(line.s)
    start = time.monotonic()
    out = run()
    seconds = time.monotonic() - start
    connections = passive_opens(line.s) - before
    log = json.loads(control(line, info, "/__log"))
    requests = sum(1 for e in log if str(e.get("target", "")).startswith(files_path))
    return seconds, out, connections, requests


def run_pack(line, info, name, manifest, manifest_file, driver, work):
    files = manifest["files"]
    proxy = f"http://{server_ip}:{info['proxy']}"
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and k not in ("SSL_CERT_DIR", "CURL_CA_BUNDLE")}
    env.update({"HTTPS_PROXY": proxy, "SSL_CERT_FILE": info["ca"],
                "HOME": os.path.join(work, "home")})
    out_dir = os.path.join(work, "out")
    curl = ["curl", "--silent", "--show-error", "--fail", "--create-dirs", "--proxy", proxy,
            "--cacert", info["ca"]]
    urls = os.path.join(work, "urls.conf")
    nulls = os.path.join(work, "null.conf")
    aria_list = os.path.join(work, "aria2.txt")
    with open(urls, "w") as u, open(nulls, "w") as n, open(aria_list, "w") as a:
        for e in files:
            u.write(f'url = "{e["url"]}"\noutput = "{os.path.join(out_dir, e["path"])}"\n')
            n.write(f'url = "{e["url"]}"\noutput = "/dev/null"\n')
            a.write(f'{e["url"]}\n  out={e["path"]}\n  checksum=sha-256={e["sha256"]}\n')

    def fresh():
        for d in (out_dir, env["HOME"]):
            shutil.rmtree(d, ignore_errors=True)
        os.makedirs(env["HOME"])
        os.sync()

    def run(args):
        return subprocess.run(args, check=True, capture_output=True, text=True, env=env).stdout

    # The server's own side, without the line.
    served = counted(line, info, lambda: run(in_ns(line.s, *curl, "--config", nulls)))[0]

    fresh()
    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    t_repair, out, c_repair, r_repair = counted(
        line, info, lambda: run(in_ns(line.c, driver, "repair", manifest_file, data)))
    found = json.loads(out)
    if not found["ready"] or found["okFiles"] != len(files):
        sys.exit(f"the repair did not install the {name} pack: {found}")
    shutil.rmtree(data, ignore_errors=True)

    fresh()
    t_curl, _, c_curl, r_curl = counted(line, info,
                                        lambda: run(in_ns(line.c, *curl, "--config", urls)))
    fresh()
    aria = ["aria2c", "-j8", "--input-file", aria_list, "--dir", out_dir,
            "--https-proxy", proxy, "--ca-certificate", info["ca"], "--file-allocation=none",
            "--allow-overwrite=true", "--auto-file-renaming=false", "--console-log-level=warn",
            "--summary-interval=0", "--download-result=hide"]
    t_aria, _, c_aria, r_aria = counted(line, info, lambda: run(in_ns(line.c, *aria)))
    fresh()
    size = sum(e["sizeBytes"] for e in files)
    return {"name": name, "files": len(files), "bytes": size, "served": served,
            "repair": t_repair, "curl": t_curl, "aria": t_aria,
            "peak_mib": found["maxRssKiB"] / 1024,
            "counts": {"repair": (c_repair, r_repair), "curl": (c_curl, r_curl),
                       "aria2c": (c_aria, r_aria)}}


def slope(points):
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    return (sum((x - mx) * (y - my) for x, y in points) /
            sum((x - mx) ** 2 for x, _ in points))


def report(rows):
    for r in rows:
        print(f"pack {r['name']}: {r['files']} files, {r['bytes'] / 1e6:.0f} MB; server alone "
              f"(curl into /dev/null on its side) {r['served']:.2f} s "
              f"({r['bytes'] / r['served'] / 1e6:.0f} MB/s)")
        print(f"  launcher {r['repair']:.1f} s, curl one after another {r['curl']:.1f} s, "
              f"aria2c -j8 {r['aria']:.1f} s; launcher/aria2c {r['repair'] / r['aria']:.2f} "
              f"(target <= 1.00), launcher/curl {r['repair'] / r['curl']:.2f}; launcher peak "
              f"resident size {r['peak_mib']:.1f} MiB (target <= 32)")
        print("  server connections / pack-file requests: " + ", ".join(
            f"{k} {c} / {q}" for k, (c, q) in r["counts"].items()))
    series = [r for r in rows if r["name"] != "mixed"]
    if len(series) >= 2:
        for side, key in (("launcher", "repair"), ("curl", "curl"), ("aria2c -j8", "aria")):
            s = slope([(r["files"], r[key]) for r in series])
            print(f"seconds per extra file, {side}: {s:.4f}"
                  + (" (target <= 0.01)" if key == "repair" else ""))


if __name__ == "__main__":
    main()
