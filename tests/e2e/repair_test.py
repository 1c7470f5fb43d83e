"""The repair chain in the real window: a whole repair of a small pack from the stand-in of the
maker's host, with the progress events as the page receives them, then the launcher's profile
detection and the opening of the launcher.

Usage: repair_test.py <automation binary> <fixtures folder>
"""

import base64
import fcntl
import hashlib
import json
import os
import subprocess
import sys
import unittest

from desktop import PAGE_INVOKE, DesktopTestCase, WebDriver, recording_xdg_open, wait_until

AUTOMATION_BINARY = None
FIXTURES = None
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
IDENTIFIER = "example.veskor.launcher"

# Listens to the progress event through the page's bridge, runs the command and hands back its
# answer with the events seen when the answer came, each payload as the page's JSON text of it:
# every event is emitted before the answer, so all of them must be there.
REPAIR = PAGE_INVOKE + """
const done = arguments[arguments.length - 1];
const events = [];
const handler = window.__PVL_IPC__.register((m) => events.push([m.event, JSON.stringify(m.payload)]), false);
(async () => {
    await pvlInvoke('plugin:event|listen',
                    {event: 'quenrik-repair-progress', target: {kind: 'Any'}, handler});
    const answer = await pvlInvoke('repair_quenrik_install', {});
    done(JSON.stringify({answer, events: [...events]}));
})().catch((e) => done(JSON.stringify({error: String(e)})));
"""

# The same, started without waiting for its answer: the events and the answer gather in
# window.__repair for the test to look at while the command runs.
START_REPAIR = PAGE_INVOKE + """
const run = window.__repair = {events: [], answer: null};
const handler = window.__PVL_IPC__.register((m) => run.events.push(JSON.stringify(m.payload)), false);
pvlInvoke('plugin:event|listen', {event: 'quenrik-repair-progress', target: {kind: 'Any'}, handler})
    .then(() => pvlInvoke('repair_quenrik_install', {}))
    .then((answer) => { run.answer = answer; }, (e) => { run.answer = {error: String(e)}; });
"""


def small_pack():
    """Three small archives and the server list of the sample pack, with a clean-up folder."""
    with open(os.path.join(REPO, "config", "quenrik-manifest.json"), encoding="utf-8") as f:
        sample = json.load(f)
    mods = sorted((e for e in sample["files"] if e["path"].startswith("mods/")),
                  key=lambda e: e["sizeBytes"])[:3]
    keep = {e["path"] for e in mods} | {"servers.dat"}
    return dict(sample, files=[e for e in sample["files"] if e["path"] in keep],
                removeExtraFilesUnder=["mods"])


def progress(phase, message, current, index, files, done, total):
    return json.dumps({"phase": phase, "message": message, "currentFile": current,
                       "currentIndex": index, "totalFiles": files, "downloadedBytes": done,
                       "totalBytes": total}, separators=(",", ":"))


def expected_first_install(manifest):
    files = manifest["files"]
    n = len(files)
    total = sum(e["sizeBytes"] for e in files)

    def checks():
        running, out = 0, []
        for i, e in enumerate(files, 1):
            running += e["sizeBytes"]
            out.append(progress("checking", "Checking " + e["path"], e["path"], i, n, running,
                                total))
        return out

    events = [progress("checking", "Checking Quenrik files", None, 0, n, 0, total)] + checks()
    done = 0
    for k, e in enumerate(files, 1):
        events.append(progress("installing", "Installing " + e["path"], e["path"], k, n, done,
                               total))
        done += e["sizeBytes"]
        events.append(progress("installing", "Installed " + e["path"], e["path"], k, n, done,
                               total))
    events += [progress("setup", "Removing old Quenrik files", None, n, n, total, total),
               progress("setup", "Setting up Minecraft Launcher profile", None, n, n, total, total),
               progress("verifying", "Verifying Quenrik files", None, n, n, total, total)]
    events += checks()
    events.append(progress("ready", "Quenrik is ready", None, n, n, total, total))
    return events


class Standin:
    """tools/standin/standin.py serving the small pack; ends when its standard input closes."""

    def __init__(self, manifest_file):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(REPO, "tools", "standin", "standin.py"),
             "--exit-on-stdin-eof", "--fixtures", FIXTURES, "--manifest", manifest_file,
             "--pack-source", os.path.join(REPO, "tools", "sample_pack.py") + ":pack_source"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            self.proc.wait()
            raise AssertionError("the stand-in did not start (its message is above)")
        self.info = json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.stdout.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class RepairTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.manifest = small_pack()
        manifest_file = os.path.join(self.home, "served-manifest.json")
        with open(manifest_file, "w", encoding="utf-8") as f:
            json.dump(self.manifest, f)
        self.standin = Standin(manifest_file)
        self.addCleanup(self.standin.close)
        for name in ("SSL_CERT_DIR", "CURL_CA_BUNDLE", "APPDATA"):
            self.env.pop(name, None)
        self.env["HTTPS_PROXY"] = f"http://127.0.0.1:{self.standin.info['proxy']}"
        self.env["SSL_CERT_FILE"] = self.standin.info["ca"]
        self.opened = recording_xdg_open(self.home, self.env, line='"$1"')
        self.install = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER, "instances", "quenrik",
                                    "stable")
        self.launcher = os.path.join(self.home, ".minecraft")

    def test_whole_repair_profile_detection_and_opening_the_launcher(self):
        # A left-over of an older pack version that the clean-up removes.
        os.makedirs(os.path.join(self.install, "mods", "old"))
        with open(os.path.join(self.install, "mods", "old", "dropped.jar"), "wb") as f:
            f.write(b"old")
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            wait_until(lambda: driver.execute(
                "return document.getElementById('root').children.length > 0"), 20, "the page")
            self.assertEqual(driver.invoke("detect_local_minecraft_profile"), {"ok": None})

            run = json.loads(driver.execute_async(REPAIR))
            self.assertNotIn("error", run)
            answer = run["answer"]
            self.assertIn("ok", answer, answer)
            self.assertTrue(answer["ok"]["ready"])
            self.assertEqual(answer["ok"]["installDir"], self.install)
            self.assertEqual([e[0] for e in run["events"]],
                             ["quenrik-repair-progress"] * len(run["events"]))
            self.assertEqual([e[1] for e in run["events"]],
                             expected_first_install(self.manifest))

            self.assertEqual(sorted(os.listdir(os.path.join(self.install, "mods"))),
                             sorted(os.path.basename(e["path"]) for e in self.manifest["files"]
                                    if e["path"].startswith("mods/")))
            with open(os.path.join(self.launcher, "launcher_profiles.json"), encoding="utf-8") as f:
                profiles = json.load(f)
            self.assertEqual(profiles["selectedProfile"], "play-veskor-quenrik")
            entry = profiles["profiles"]["play-veskor-quenrik"]
            self.assertEqual(entry["gameDir"], self.install)
            self.assertEqual(entry["lastVersionId"], "fabric-loader-0.19.3-1.21.1")
            self.assertTrue(os.path.isfile(os.path.join(
                self.launcher, "versions", entry["lastVersionId"], entry["lastVersionId"] + ".json")))

            with open(os.path.join(self.launcher, "launcher_accounts.json"), "w") as f:
                json.dump({"activeAccountLocalId": "a",
                           "accounts": {"a": {"minecraftProfile": {"name": " Steve ", "id": "42"}}}},
                          f)
            self.assertEqual(driver.invoke("detect_local_minecraft_profile"),
                             {"ok": {"name": "Steve", "uuid": "42", "source": "Minecraft Launcher"}})

            self.assertEqual(driver.invoke("open_minecraft_launcher"),
                             {"ok": "Minecraft Launcher opened."})
            with open(self.opened) as f:
                self.assertEqual(f.read().splitlines(), ["minecraft://"])

    def test_a_repair_waits_while_another_window_works_on_the_folder(self):
        # Another window's run holds the install folder's lock, as its repair would.
        lock_file = os.path.join(os.path.dirname(self.install), ".stable.lock")
        os.makedirs(os.path.dirname(lock_file))
        files = self.manifest["files"]
        waiting = progress("waiting", "Waiting for another Quenrik check or repair to finish",
                           None, 0, len(files), 0, sum(e["sizeBytes"] for e in files))
        with open(lock_file, "w") as other, WebDriver(AUTOMATION_BINARY, self.env) as driver:
            fcntl.flock(other, fcntl.LOCK_EX)
            wait_until(lambda: driver.execute(
                "return document.getElementById('root').children.length > 0"), 20, "the page")
            driver.execute(START_REPAIR)
            wait_until(lambda: driver.execute("return window.__repair.events.length > 0"), 30,
                       "the first event")
            # It waits, and touches nothing meanwhile.
            self.assertEqual(driver.execute("return window.__repair.events"), [waiting])
            self.assertFalse(os.path.exists(self.install))
            self.assertIsNone(driver.execute("return window.__repair.answer"))

            fcntl.flock(other, fcntl.LOCK_UN)
            answer = wait_until(lambda: driver.execute("return window.__repair.answer"), 60,
                                "the answer")
            self.assertIn("ok", answer, answer)
            self.assertTrue(answer["ok"]["ready"])
            self.assertEqual(driver.execute("return window.__repair.events"),
                             [waiting] + expected_first_install(self.manifest))

    def test_the_page_comes_while_another_program_holds_the_launcher_files(self):
        # A write in place of launcher_profiles.json killed halfway: the file cut, its previous
        # content kept in the program's own folder.
        os.makedirs(self.launcher)
        profiles = os.path.join(self.launcher, "launcher_profiles.json")
        mine = {"name": "Mine", "type": "custom", "lastVersionId": "1.21.1"}
        previous = (json.dumps({"profiles": {"mine": mine}, "settings": {}, "version": 3},
                               indent=2) + "\n").encode()
        following = (json.dumps({"profiles": {"mine": mine, "theirs": mine}, "settings": {},
                                 "version": 3}, indent=2) + "\n").encode()
        half = len(previous) // 2
        with open(profiles, "wb") as f:
            f.write(following[:half] + previous[half:])
        info = os.stat(profiles)
        header = {"target": base64.b64encode(profiles.encode()).decode(), "device": info.st_dev,
                  "inode": info.st_ino, "previousSize": len(previous),
                  "nextSize": len(following),
                  "sha256": hashlib.sha256(previous + following).hexdigest()}
        keep = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER, "unfinished-writes")
        os.makedirs(keep)
        with open(os.path.join(keep, "launcher_profiles.entry"), "wb") as f:
            f.write(json.dumps(header).encode() + b"\n" + previous + following)

        # Another instance holds the launcher files' lock, and some program an flock on the
        # file itself.
        with open(os.path.join(keep, "launcher-files.lock"), "w") as other, \
                open(profiles, "rb") as foreign:
            fcntl.flock(other, fcntl.LOCK_EX)
            fcntl.flock(foreign, fcntl.LOCK_EX)
            with WebDriver(AUTOMATION_BINARY, self.env) as driver:
                wait_until(lambda: driver.execute(
                    "return document.getElementById('root').children.length > 0"), 20,
                    "the page")
                with open(profiles, "rb") as f:
                    self.assertEqual(f.read(), following[:half] + previous[half:])
                fcntl.flock(other, fcntl.LOCK_UN)
                fcntl.flock(foreign, fcntl.LOCK_UN)

                # The next write of the file puts the previous content back first.
                self.assertEqual(driver.invoke("open_minecraft_launcher"),
                                 {"ok": "Minecraft Launcher opened."})
        with open(profiles, encoding="utf-8") as f:
            written = json.load(f)
        self.assertEqual(sorted(written["profiles"]), ["mine", "play-veskor-quenrik"])
        self.assertEqual(written["profiles"]["mine"], mine)
        self.assertEqual(written["selectedProfile"], "play-veskor-quenrik")
        self.assertEqual([n for n in os.listdir(keep) if n.endswith(".entry")], [])


if __name__ == "__main__":
    AUTOMATION_BINARY = os.path.abspath(sys.argv[1])
    FIXTURES = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
