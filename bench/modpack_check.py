#!/usr/bin/env python3
"""A full modpack check of the whole sample pack on disk (hot cache), side by side with
`openssl dgst -sha256` over the same files, in one run; the same for 10,000 files of 4 KiB, where
the cost per file counts rather than hashing; then a check of those 10,000 files through the real
window with the page listening, side by side with the same check command in the library alone.

    bench/modpack_check.py [build folder] [rounds] [--pack DIR] [--part all|pack|small|window]

The pack (about 561 MB) is written by tools/sample_pack.py into a temporary folder unless --pack
names a folder that already holds it. Both sides are timed as whole processes, rounds
alternating, after one warm-up pass of each; medians are printed. The check runs through
pvl_modpack_bench check, which calls the check with an event sink, as the command does. Memory: the check's
peak resident size over the whole pack against a check of the smallest file alone, each as the
driver itself reads it (VmHWM) before it exits: the parent's peak that exec leaves in the
child's rusage does not count.

The window part signs in through the stand-in services (tools/standin), opens the pack view and
presses Verify; its time runs in the page from the click until the panel shows the answer, so it
holds the manifest's download, the check, every progress event reaching the page and the panel's
rendering. The web process's CPU over as long with nothing checked (the view's music plays) is
printed beside its CPU during a check. The library side runs the same command
(`pvl_modpack_bench command`), manifest from the same stand-in, events serialised and dropped,
timed around the command.

The small part checks 10,000 files of 4 KiB (pvl_modpack_bench check) side by side with `openssl
dgst -sha256` over them, whole processes, wall and CPU time.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import procs

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.normpath(os.path.join(here, ".."))
manifest_file = os.path.join(repo, "config", "quenrik-manifest.json")


def timed(args):
    start = time.monotonic()
    done = subprocess.run(args, check=True, capture_output=True, text=True)
    return time.monotonic() - start, done.stdout


def timed_cpu(args):
    """Wall seconds, CPU seconds (user and system) and the output of one run of `args`."""
    before = os.times()
    wall, out = timed(args)
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system -
                                                          before.children_system)
    return wall, cpu, out


def pack_paths(folder, manifest):
    return [os.path.join(folder, *e["path"].split("/")) for e in manifest["files"]]


# Presses Verify on the pack panel and answers the time in the page until the panel shows the
# check's answer, with the status it shows then.
PRESS_VERIFY = """
const done = arguments[arguments.length - 1];
const panel = document.querySelector('.modpack-panel');
const verify = () => [...panel.querySelectorAll('button')]
    .find((b) => b.textContent.trim() === 'Verify');
const button = verify();
if (!button || button.disabled) { done(null); return; }
const start = performance.now();
const watch = new MutationObserver(() => {
  const b = verify();
  if (!b || b.disabled) return;
  watch.disconnect();
  done({ms: performance.now() - start,
        status: panel.querySelector('.install-status-heading strong').textContent.trim()});
});
watch.observe(panel, {subtree: true, childList: true, characterData: true, attributes: true});
button.click();
"""


def program_cpu(binary):
    """CPU seconds used so far by the running `binary` and by the web processes it started."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fields = procs.stat_fields(pid)
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        found.append((int(pid), int(fields[1]), command, procs.fields_cpu_seconds(fields)))
    ui = {p[0]: p[3] for p in found if p[2] == binary}
    web = sum(p[3] for p in found if p[1] in ui and p[2].endswith("WebKitWebProcess"))
    return sum(ui.values()), web


def against_openssl(driver, manifest_file, manifest, folder, rounds):
    """Median seconds of the check and of `openssl dgst -sha256` over the same files, rounds
    alternating after a warm-up of each that proves both read the same complete files; and the
    check's answer."""
    paths = pack_paths(folder, manifest)
    openssl = ["openssl", "dgst", "-sha256", "-r", *paths]
    check = [driver, "check", manifest_file, folder]
    _, found = timed(check)
    found = json.loads(found)
    if not found["ready"] or found["okFiles"] != len(paths):
        sys.exit(f"the files in {folder} do not match the manifest: {found}")
    _, digests = timed(openssl)
    if {line.split()[0] for line in digests.splitlines()} != {e["sha256"] for e in manifest["files"]}:
        sys.exit("openssl digests differ from the manifest")
    times = {"check": [], "openssl": []}
    for _ in range(rounds):
        times["check"].append(timed(check)[0])
        times["openssl"].append(timed(openssl)[0])
    return statistics.median(times["check"]), statistics.median(times["openssl"]), found


def small_files_manifest(install_dir, count=10000, size=4096):
    """Writes `count` files of `size` bytes into the install folder; the manifest lists them."""
    with open(manifest_file, encoding="utf-8") as f:
        base = json.load(f)
    files = []
    for i in range(count):
        path = f"mods/small/file-{i:05}.bin"
        data = hashlib.sha256(path.encode()).digest() * (size // 32)
        target = os.path.join(install_dir, *path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        files.append({"path": path, "sha256": hashlib.sha256(data).hexdigest(),
                      "sizeBytes": size})
    return dict(base, files=files, removeExtraFilesUnder=[])


def window_against_library(build, rounds):
    sys.path.insert(0, os.path.join(repo, "tests", "e2e"))
    import desktop
    import repair_test
    import session_test
    from dashboard_test import CLICK

    subprocess.run(["cmake", "--build", build, "--target", "pvl_modpack_bench",
                    "play_veskor_launcher_automation"], check=True, stdout=subprocess.DEVNULL)
    driver_binary = os.path.join(build, "pvl_modpack_bench")
    automation = os.path.join(build, "tests", "play_veskor_launcher_automation")
    repair_test.FIXTURES = os.path.join(repo, "tests", "fixtures")

    home = desktop.make_home()
    xvfb = desktop.Xvfb().__enter__()
    standin = None
    try:
        env = desktop.private_environment(xvfb.display, home)
        data_dir = os.path.join(env["XDG_DATA_HOME"], session_test.IDENTIFIER)
        install = os.path.join(data_dir, "instances", "quenrik", "stable")
        manifest = small_files_manifest(install)
        standin = session_test.sign_in_through_standin(home, env, manifest)

        def library():
            out = subprocess.run([driver_binary, "command", data_dir], env=env, check=True,
                                 capture_output=True, text=True).stdout
            found = json.loads(out)
            if not found["ready"] or found["okFiles"] != len(manifest["files"]):
                sys.exit(f"the library's check did not find the pack: {found}")
            return found["elapsedMs"]

        with desktop.WebDriver(automation, env) as page:
            desktop.wait_until(lambda: session_test.screen(page) == "sign-in", 30, "sign-in")
            page.execute(session_test.ADD_CLIENT_SECRET)
            page.execute("document.querySelector('.login-actions button').click()")
            desktop.wait_until(lambda: session_test.screen(page) == "dashboard", 30, "dashboard")
            desktop.wait_until(lambda: page.execute(CLICK, "main.home-dashboard", "Play Quenrik"),
                               15, "the pack view")
            desktop.wait_until(lambda: page.execute(
                "return !!document.querySelector('.modpack-panel')"), 15, "the pack panel")

            # The dashboard's first seconds are busy on their own; the check is measured after.
            time.sleep(10)

            cpu = {"window process": [], "web process": []}

            def window():
                before = program_cpu(automation)
                run = page.execute_async(PRESS_VERIFY)
                after = program_cpu(automation)
                if not run or run["status"] != "Ready":
                    sys.exit(f"the window's check did not end ready: {run}")
                cpu["window process"].append(after[0] - before[0])
                cpu["web process"].append(after[1] - before[1])
                return run["ms"]

            window(), library()  # warm-up
            times = {"window": [], "library": []}
            for _ in range(rounds):
                times["window"].append(window())
                times["library"].append(library())
            t_window = statistics.median(times["window"])
            # The pack view plays its music meanwhile: what the web process uses over as long
            # with nothing checked is its floor, not the check's share.
            idle = []
            for _ in range(3):
                before = program_cpu(automation)
                time.sleep(t_window / 1000)
                idle.append(program_cpu(automation)[1] - before[1])
        t_library = statistics.median(times["library"])
        print(f"check of {len(manifest['files']):,} files of 4 KiB, rounds: {rounds} (medians): "
              f"through the window, page listening {t_window:.0f} ms, library alone "
              f"{t_library:.0f} ms, ratio {t_window / t_library:.2f} (target <= 1.30)")
        print("CPU per check through the window: " + ", ".join(
            f"{name} {statistics.median(v[1:]):.2f} s" for name, v in cpu.items()) +
            f"; web process over as long with no check (music playing) "
            f"{statistics.median(idle):.2f} s")
    finally:
        if standin:
            standin.close()
        xvfb.__exit__(None, None, None)
        desktop.remove_home(home)


def small_files_against_openssl(build, rounds):
    """The check of 10,000 files of 4 KiB (pvl_modpack_bench check) against `openssl dgst -sha256`
    over the same files, whole processes, in interleaved rounds that alternate which goes first."""
    subprocess.run(["cmake", "--build", build, "--target", "pvl_modpack_bench"], check=True,
                   stdout=subprocess.DEVNULL)
    driver = os.path.join(build, "pvl_modpack_bench")
    tmp = tempfile.mkdtemp(prefix="pvl-bench-small-")
    try:
        manifest = small_files_manifest(tmp)
        listed = os.path.join(tmp, "manifest.json")
        with open(listed, "w", encoding="utf-8") as f:
            json.dump(manifest, f)
        paths = pack_paths(tmp, manifest)
        sides = {"check": [driver, "check", listed, tmp],
                 "openssl": ["openssl", "dgst", "-sha256", "-r", *paths]}

        found = json.loads(timed(sides["check"])[1])
        if not found["ready"] or found["okFiles"] != len(paths):
            sys.exit(f"the check did not find the files: {found}")
        digests = timed(sides["openssl"])[1]
        if {line.split()[0] for line in digests.splitlines()} != {
                e["sha256"] for e in manifest["files"]}:
            sys.exit("openssl digests differ from the manifest")

        wall = {name: [] for name in sides}
        cpu = {name: [] for name in sides}
        alone = {"wall": [], "cpu": []}  # the check's call itself, inside its process
        for r in range(rounds):
            for name in (sides if r % 2 == 0 else reversed(list(sides))):
                w, c, out = timed_cpu(sides[name])
                wall[name].append(w)
                cpu[name].append(c)
                if name == "check":
                    line = json.loads(out)
                    alone["wall"].append(line["elapsedMs"] / 1000)
                    alone["cpu"].append(line["cpuMs"] / 1000)
        med = {name: (statistics.median(wall[name]), statistics.median(cpu[name]))
               for name in sides}
        ratios = sorted(a / b for a, b in zip(wall["check"], wall["openssl"]))
        print(f"check of {len(paths):,} files of 4 KiB, rounds: {rounds} (medians), load "
              f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores: check {med['check'][0] * 1000:.0f} "
              f"ms wall {med['check'][1]:.2f} CPU-s, openssl dgst -sha256 "
              f"{med['openssl'][0] * 1000:.0f} ms wall {med['openssl'][1]:.2f} CPU-s; ratio wall "
              f"{med['check'][0] / med['openssl'][0]:.2f} (target <= 1.10; per round "
              f"{ratios[0]:.2f}-{ratios[-1]:.2f}), CPU {med['check'][1] / med['openssl'][1]:.2f}")
        # Without the driver's start-up and the reading of the manifest, as in the program.
        a_wall, a_cpu = statistics.median(alone["wall"]), statistics.median(alone["cpu"])
        print(f"the check's call alone: {a_wall * 1000:.0f} ms wall {a_cpu:.2f} CPU-s; against "
              f"the whole openssl process: wall {a_wall / med['openssl'][0]:.2f}, CPU "
              f"{a_cpu / med['openssl'][1]:.2f}")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", nargs="?", default=os.path.join(repo, "build"))
    p.add_argument("rounds", nargs="?", type=int, default=5)
    p.add_argument("--pack", help="a folder already holding the sample pack")
    p.add_argument("--part", choices=("all", "pack", "small", "window"), default="all")
    args = p.parse_args()
    if args.part in ("all", "small"):
        small_files_against_openssl(os.path.abspath(args.build), args.rounds)
    if args.part == "small":
        return
    if args.part in ("all", "window"):
        window_against_library(os.path.abspath(args.build), args.rounds)
    if args.part == "window":
        return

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
        t_check, t_ssl, found = against_openssl(driver, manifest_file, manifest, folder,
                                                args.rounds)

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
