"""The Debian package as people get it: installed with apt-get, started from /usr/bin under
Xvfb and removed again; and an update from one package to the next through the page's update
banner, with the newer package signed by minisign and served by the stand-in release host.

The release program allows no automation, so the tests use it from outside as a person would:
its page is read through the accessibility bus (page_reader.py) and its buttons are clicked
with xdotool where the page says they are.

Usage: package_test.py <release package> <build folder for the update's packages>
Runs as root, or with sudo that asks no password: it installs and removes packages. It runs in a
mount namespace of its own, where /usr/bin is an overlay that ends with the run, so that the
stand-ins it puts there for the system's programs never reach the system, however the run ends.
"""

import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

from desktop import Xvfb, private_environment, wait_until  # noqa: E402
from session_test import PrivateKeyring  # noqa: E402

PACKAGE = "play-veskor-launcher"
PROGRAM = "/usr/bin/play_veskor_launcher"
TITLE = "Play Veskor Launcher"
RELEASE_PACKAGE = None
UPDATE_BUILD = None
# The configure-time version of a build.
VERSION_SETTING = "PVL_VERSION"
# Python with Debian's GObject bindings, which the accessibility reader needs.
SYSTEM_PYTHON = "/usr/bin/python3"


def as_root(args, **kw):
    if os.geteuid() != 0:
        args = ["sudo", "-n"] + args
    return subprocess.run(args, check=True, **kw)


def installed_version():
    out = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE],
                         capture_output=True, text=True)
    words = out.stdout.split()
    return words[-1] if out.returncode == 0 and words[:3] == ["install", "ok", "installed"] else None


def apt_install(deb):
    # apt-get takes a file when its path has a slash; it resolves the package's dependencies.
    as_root(["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "-q",
             "--no-install-recommends", os.path.abspath(deb)], stdout=subprocess.DEVNULL)


def apt_remove():
    as_root(["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "purge", "-y", "-q", PACKAGE],
            stdout=subprocess.DEVNULL)


class Page:
    """The page of one running program, read through the accessibility bus."""

    def __init__(self, env, pid):
        self.env = env
        self.pid = pid

    def elements(self):
        out = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "page_reader.py"), str(self.pid)],
                             env=self.env, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            return []
        return [e for e in json.loads(out.stdout) if e["showing"]]

    def texts(self):
        return {e["name"] or e["text"] for e in self.elements()}

    def wait_for(self, what, timeout=60):
        """Waits until `what(elements)` is true and returns the elements seen then."""
        last = []

        def seen():
            last[:] = self.elements()
            return last if what(last) else None
        try:
            return wait_until(seen, timeout, "the page to show " + what.__doc__)
        except TimeoutError as e:
            shown = sorted({x["name"] or x["text"] for x in last})
            raise TimeoutError(f"{e}; it shows {shown}") from None

    def click(self, role, name, timeout=60):
        """Clicks the middle of the element with X input events, as a mouse would, once the
        element stands still (fonts and pictures arriving may still move it)."""
        def find(seen):
            return next((e for e in seen if e["role"] == role and e["name"] == name
                         and e["box"] and e["box"][2] > 0), None)
        find.__doc__ = f"{role} {name!r}"
        deadline = time.monotonic() + timeout
        box = find(self.wait_for(find, timeout))["box"]
        while True:
            time.sleep(0.5)
            again = find(self.wait_for(find, max(1, deadline - time.monotonic())))["box"]
            if again == box:
                break
            box = again
        x, y, w, h = box
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + w // 2), str(y + h // 2),
                        "click", "1"], env=self.env, check=True)


def shows(*wanted):
    def check(seen):
        names = {e["name"] for e in seen} | {e["text"] for e in seen}
        return all(w in names for w in wanted)
    check.__doc__ = " and ".join(repr(w) for w in wanted)
    return check


def both(*checks):
    def check(seen):
        return all(c(seen) for c in checks)
    check.__doc__ = " and ".join(c.__doc__ for c in checks)
    return check


def text_starting(prefix):
    def check(seen):
        return any((e["name"] or e["text"]).startswith(prefix) for e in seen)
    check.__doc__ = f"a text starting {prefix!r}"
    return check


class PackageTestCase(unittest.TestCase):
    """An X server, a fresh home and a session bus of its own (with a keyring and the
    accessibility bus) for each test."""

    def setUp(self):
        if installed_version():
            self.skipTest(f"{PACKAGE} is installed on this machine already; remove it first")
        self.xvfb = Xvfb().__enter__()
        self.addCleanup(self.xvfb.__exit__, None, None, None)
        self.home = tempfile.mkdtemp(prefix="pvl-package-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.env = private_environment(self.xvfb.display, self.home)
        self.env.pop("NO_AT_BRIDGE")
        self.keyring = PrivateKeyring(self.env)
        self.addCleanup(self.keyring.close)
        self.bin = os.path.join(self.home, "bin")
        os.makedirs(self.bin)
        self.env["PATH"] = self.bin + os.pathsep + self.env["PATH"]
        self.addCleanup(self.remove_package)

    def tearDown(self):
        # What the programs wrote, when the test did not pass: the only view into a failed run.
        result = self._outcome.result
        if any(test is self for test, _ in result.errors + result.failures):
            for name in sorted(os.listdir(self.home)):
                if name.endswith(".log"):
                    with open(os.path.join(self.home, name), errors="replace") as f:
                        tail = f.read().splitlines()[-30:]
                    print(f"--- {name}\n" + "\n".join(tail), file=sys.stderr)

    def remove_package(self):
        if installed_version():
            apt_remove()

    def start(self):
        log = open(os.path.join(self.home, f"program-{time.monotonic_ns()}.log"), "w")
        proc = subprocess.Popen([PROGRAM], env=self.env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.addCleanup(lambda: proc.poll() is None and (proc.terminate(), proc.wait(10)))
        return proc

    def stand_in_script(self, name, body):
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + body)
        os.chmod(path, 0o755)


class InstalledPackageTest(PackageTestCase):
    def test_installed_with_apt_it_starts_from_usr_bin_and_shows_the_page(self):
        version = subprocess.run(["dpkg-deb", "-f", RELEASE_PACKAGE, "Version"], check=True,
                                 capture_output=True, text=True).stdout.strip()
        apt_install(RELEASE_PACKAGE)
        self.assertEqual(installed_version(), version)
        files = subprocess.run(["dpkg", "-L", PACKAGE], check=True, capture_output=True,
                               text=True).stdout.split()
        entries = [f for f in files if f.startswith("/usr/share/applications/")]
        self.assertEqual(len(entries), 1, entries)
        with open(entries[0]) as f:
            entry = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
        identifier = os.path.basename(entries[0])[:-len(".desktop")]
        self.assertEqual(entry["Exec"], os.path.basename(PROGRAM))
        for size in ("32x32", "64x64", "128x128", "256x256", "512x512"):
            self.assertIn(f"/usr/share/icons/hicolor/{size}/apps/{identifier}.png", files)
        self.assertIn(f"/usr/share/icons/hicolor/scalable/apps/{identifier}.svg", files)

        # The install helper and the polkit action that names it. The helper checks the package
        # itself: this version is installed already, so it installs nothing.
        self.assertIn(HELPER, files)
        self.assertEqual(os.stat(HELPER).st_mode & 0o7777, 0o755)
        self.assertIn(f"{POLKIT_ACTIONS}/{identifier}.install-update.policy", files)
        helper = subprocess.run([HELPER, RELEASE_PACKAGE, version], capture_output=True,
                                text=True)
        self.assertEqual((helper.returncode, helper.stdout, helper.stderr), (
            1, "", f"The downloaded update is version {version}, which is not newer than the "
                   f"running version {version}. Nothing was installed.\n"))

        proc = self.start()
        page = Page(self.env, proc.pid)
        page.wait_for(shows("v" + version, "Enter Veskor", "Log in with Veskor"))
        geometry = subprocess.run(["xwininfo", "-name", TITLE], env=self.env, check=True,
                                  capture_output=True, text=True).stdout
        self.assertIn("Width: 1100", geometry)
        self.assertIn("Height: 720", geometry)
        # Docks find the window's entry by its class or instance, named after the entry.
        wm_class = subprocess.run(["xprop", "-name", TITLE, "WM_CLASS"], env=self.env, check=True,
                                  capture_output=True, text=True).stdout
        self.assertEqual([p.strip().strip('"') for p in wm_class.split("=", 1)[1].split(",")],
                         [entry["StartupWMClass"]] * 2)
        self.assertEqual(entry["StartupWMClass"], identifier)
        proc.terminate()
        proc.wait(10)

        apt_remove()
        self.assertIsNone(installed_version())
        self.assertFalse(os.path.exists(PROGRAM))


# The programs the updater runs for the admin step, at the paths it runs them from. The tests
# put stand-ins there, in the overlay of this run's namespace.
PKEXEC = "/usr/bin/pkexec"
ZENITY = "/usr/bin/zenity"
# The package's install helper, which pkexec is asked to run, and the polkit action that names it.
HELPER = f"/usr/libexec/{PACKAGE}/install-update"
POLKIT_ACTIONS = "/usr/share/polkit-1/actions"
POLKIT_MESSAGE = "Authentication is required to install an update of Play Veskor Launcher"
# pkexec without asking: records the command and the polkit action that names the program (its
# id, message and defaults), then runs it as root in an environment as bare as pkexec's own,
# its standard output copied aside. When the mode file holds a status it exits with that instead
# (126: the user dismissed the prompt).
PKEXEC_STAND_IN = """#!/usr/bin/python3
import glob, os, subprocess, sys, xml.etree.ElementTree as ET
record, actions, mode, output = {record!r}, {actions!r}, {mode!r}, {output!r}
with open(record, "a") as f:
    f.write(" ".join(sys.argv[1:]) + "\\n")
for policy in sorted(glob.glob({polkit!r} + "/*.policy")):
    for action in ET.parse(policy).getroot().iter("action"):
        paths = [a.text for a in action.iter("annotate")
                 if a.get("key") == "org.freedesktop.policykit.exec.path"]
        if paths == sys.argv[1:2]:
            defaults = [action.findtext("defaults/" + d) for d in
                        ("allow_any", "allow_inactive", "allow_active")]
            with open(actions, "a") as f:
                f.write(" | ".join([action.get("id"), action.findtext("message")] + defaults)
                        + "\\n")
try:
    with open(mode) as f:
        sys.exit(int(f.read()))
except FileNotFoundError:
    pass
tool = subprocess.Popen({runner} + sys.argv[1:], env={{"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}},
                        stdout=subprocess.PIPE)
with open(output, "ab") as copy:
    # As it comes: apt-get ends no line while it waits for a lock.
    while data := os.read(tool.stdout.fileno(), 65536):
        os.write(1, data)
        copy.write(data)
        copy.flush()
sys.exit(tool.wait())
"""


def app_identifier():
    """The application identifier, as the installed package names its desktop entry."""
    files = subprocess.run(["dpkg", "-L", PACKAGE], check=True, capture_output=True,
                           text=True).stdout.split()
    entry = next(f for f in files if f.startswith("/usr/share/applications/"))
    return os.path.basename(entry)[:-len(".desktop")]
# A small Debian package that 0.1.6 adds as a dependency, and one that no archive has.
NEW_DEPENDENCY = "hello"
MISSING_DEPENDENCY = "pvl-no-such-package"
DPKG_LOCK = "/var/lib/dpkg/lock-frontend"
# Holds the dpkg frontend lock as another package tool would, until its standard input closes.
LOCK_HOLDER = f"""
import fcntl, os, sys
fd = os.open({DPKG_LOCK!r}, os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("held", flush=True)
sys.stdin.read()
"""


def package_state(name):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Status}", name], capture_output=True,
                         text=True)
    return out.stdout if out.returncode == 0 else None


def dpkg_audit():
    """What dpkg finds half-installed or unconfigured: nothing on a sound system."""
    return subprocess.run(["dpkg", "--audit"], capture_output=True, text=True).stdout


class UpdateTest(PackageTestCase):
    """0.1.4, built with a throw-away signing key, finds 0.1.5 on the stand-in release host,
    installs it through a pkexec stand-in that runs apt-get and starts again as 0.1.5. A changed
    package or a signature of another key installs nothing. From 0.1.5: 0.1.6 comes with a new
    dependency while another program holds the dpkg lock; a signed older package offered as
    0.1.6, a dismissed authentication prompt and a dependency that cannot be had install
    nothing and leave the package system sound."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pvl-update-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        key, cls.secret_key = cls.make_key("release")
        _, cls.other_secret_key = cls.make_key("other")
        with open(key, "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        cls.packages = {v: cls.build_package(v, pubkey) for v in ("0.1.4", "0.1.5", "0.1.6")}
        built = cls.packages["0.1.6"]
        cls.packages["0.1.6"] = cls.add_dependency(built, NEW_DEPENDENCY)
        cls.packages["0.1.6 missing"] = cls.add_dependency(built, MISSING_DEPENDENCY)

    @classmethod
    def add_dependency(cls, deb, dependency):
        """The package with one more dependency (the build's own list is fixed)."""
        tree = os.path.join(cls.work, "tree-" + dependency)
        subprocess.run(["dpkg-deb", "-R", deb, tree], check=True)
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            lines = f.read().splitlines()
        if not any(line.startswith("Depends: ") for line in lines):
            raise AssertionError(f"{deb} has no Depends")
        with open(control, "w") as f:
            f.write("".join((line + ", " + dependency if line.startswith("Depends: ") else line)
                            + "\n" for line in lines))
        out = os.path.join(cls.work, dependency, os.path.basename(deb))
        os.makedirs(os.path.dirname(out))
        subprocess.run(["dpkg-deb", "--root-owner-group", "-b", tree, out], check=True,
                       stdout=subprocess.DEVNULL)
        shutil.rmtree(tree)
        return out

    @classmethod
    def make_key(cls, name):
        public, secret = (os.path.join(cls.work, f"{name}.{ext}") for ext in ("pub", "key"))
        # -W: no password on this throw-away key.
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                       stdout=subprocess.DEVNULL)
        return public, secret

    @classmethod
    def build_package(cls, version, pubkey):
        """One build folder for both versions: the second build remakes only what the version
        changes."""
        started = time.monotonic()
        subprocess.run(["cmake", "-S", REPO, "-B", UPDATE_BUILD, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=Release", "-DPVL_BUILD_TESTS=OFF",
                        f"-D{VERSION_SETTING}={version}", f"-DPVL_UPDATE_PUBKEY={pubkey}",
                        "-DPVL_OAUTH_CLIENT_SECRET=standin-client-secret"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", UPDATE_BUILD], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cpack", "-G", "DEB"], cwd=UPDATE_BUILD, check=True,
                       stdout=subprocess.DEVNULL)
        with open(os.path.join(UPDATE_BUILD, "packaging", "deb-name")) as f:
            name = f.read().strip()
        if f"_{version}_" not in name:
            raise AssertionError(f"{VERSION_SETTING}={version} made {name}")
        kept = os.path.join(cls.work, name)
        shutil.copy(os.path.join(UPDATE_BUILD, name), kept)
        print(f"package {version} built in {time.monotonic() - started:.0f} s", file=sys.stderr)
        return kept

    def sign(self, deb, secret_key):
        signature = os.path.join(self.home, os.path.basename(secret_key) + ".minisig")
        subprocess.run(["minisign", "-S", "-s", secret_key, "-m", deb, "-x", signature],
                       check=True, stdout=subprocess.DEVNULL)
        with open(signature, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def setUp(self):
        super().setUp()
        newer = self.packages["0.1.5"]
        self.standin = subprocess.Popen(
            [sys.executable, os.path.join(REPO, "tools", "standin", "standin.py"),
             "--exit-on-stdin-eof", "--release-package", newer],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(self.stop_standin)
        self.info = json.loads(self.standin.stdout.readline())
        for name in ("SSL_CERT_DIR", "CURL_CA_BUNDLE"):
            self.env.pop(name, None)
        proxy = f"http://127.0.0.1:{self.info['proxy']}"
        self.env["HTTPS_PROXY"] = proxy
        self.env["SSL_CERT_FILE"] = self.info["ca"]
        # The browser: follows the stand-in's authorize redirect to the loopback callback.
        self.stand_in_script(
            "xdg-open", f'curl -sS -L --proxy "{proxy}" --noproxy 127.0.0.1 '
                        f'--cacert "{self.info["ca"]}" -o /dev/null "$1" '
                        f'>> "{self.home}/browser.log" 2>&1 &\n')
        # A pkexec on the user's PATH must never be the one that runs.
        self.stand_in_script("pkexec", f'touch "{self.home}/path-pkexec-ran"\nexit 0\n')
        # pkexec at its system path, without asking.
        self.pkexec_record = os.path.join(self.home, "pkexec-calls")
        self.pkexec_actions = os.path.join(self.home, "pkexec-actions")
        self.pkexec_mode = os.path.join(self.home, "pkexec-mode")
        self.tool_output = os.path.join(self.home, "tool-output")
        self.system_stand_in(PKEXEC, PKEXEC_STAND_IN.format(
            record=self.pkexec_record, actions=self.pkexec_actions, mode=self.pkexec_mode,
            output=self.tool_output, polkit=POLKIT_ACTIONS,
            runner='[]' if os.geteuid() == 0 else '["sudo", "-n"]'))
        # The password box: the user cancels it.
        self.dialog_record = os.path.join(self.home, "dialog-calls")
        self.system_stand_in(ZENITY, f'#!/bin/sh\nprintf "%s\\n" "$*" >> "{self.dialog_record}"\n'
                                     "exit 1\n")
        self.release = {"version": "v0.1.5", "notes": "Test release.",
                        "pub_date": "2026-12-16T12:00:00Z",
                        "platforms": {"linux-x86_64-deb": {"url": None, "signature": None}}}
        self.offer("0.1.5", newer)

    def system_stand_in(self, path, script):
        """Puts `script` at `path` for this test, in the overlay of the run's namespace."""
        if os.path.exists(path):
            raise AssertionError(f"{path} is there already: the system's would be covered")
        with open(path, "w") as f:
            f.write(script)
        os.chmod(path, 0o755)
        self.addCleanup(os.remove, path)

    def offer(self, version, deb):
        """The manifest offers `version` with `deb`'s file name as its package."""
        self.release["version"] = "v" + version
        self.release["platforms"]["linux-x86_64-deb"]["url"] = (
            f"https://{self.info['hosts']['release']}/veskor/play-veskor-launcher"
            f"/releases/download/v{version}/" + os.path.basename(deb))

    def stop_standin(self):
        self.standin.stdin.close()
        self.standin.stdout.close()
        self.standin.wait(10)

    def control(self, entries):
        req = urllib.request.Request(f"http://127.0.0.1:{self.info['http']}/__control",
                                     data=json.dumps(entries).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=30) as r:
            r.read()

    def serve(self, signature, package_bytes=None):
        self.release["platforms"]["linux-x86_64-deb"]["signature"] = signature
        entries = [{"route": "release-manifest", "json": self.release}]
        if package_bytes is None:
            entries.append({"route": "release-package", "clear": True})
        else:
            entries.append({"route": "release-package",
                            "body_b64": base64.b64encode(package_bytes).decode()})
        self.control(entries)

    def restarted(self):
        """The program started again after an update, from the newly installed file."""
        def find():
            for pid in filter(str.isdigit, os.listdir("/proc")):
                try:
                    exe = os.readlink(f"/proc/{pid}/exe")
                    with open(f"/proc/{pid}/environ", "rb") as f:
                        mine = f"HOME={self.home}".encode() in f.read().split(b"\0")
                except OSError:
                    continue
                if mine and exe.startswith(PROGRAM):
                    return int(pid), exe
            return None
        pid, exe = wait_until(find, 30, "the program to start again")
        self.addCleanup(lambda: subprocess.run(["kill", str(pid)]))
        self.assertEqual(exe, PROGRAM)  # the new file, not the old one "(deleted)"
        return pid

    def offered(self, installed, version, deb, signature):
        """`installed` installed, the program started and signed in, `deb` offered as
        `version` with `signature`: the page offers it."""
        apt_install(self.packages[installed])
        self.assertEqual(installed_version(), installed)
        self.offer(version, deb)
        with open(deb, "rb") as f:
            self.serve(signature, f.read())
        proc = self.start()
        page = Page(self.env, proc.pid)
        page.wait_for(shows("v" + installed))
        page.click("push button", "Log in with Veskor")
        page.wait_for(shows("Update available", f"Version {version} is ready to install."), 90)
        return proc, page

    def manifest_requests(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.info['http']}/__log",
                                    timeout=30) as r:
            log = json.loads(r.read())
        return [e for e in log if e.get("target", "").endswith("/latest.json")]

    def test_the_banner_installs_the_next_package_and_the_program_starts_again_as_it(self):
        older, newer = self.packages["0.1.4"], self.packages["0.1.5"]
        genuine = self.sign(newer, self.secret_key)
        with open(newer, "rb") as f:
            changed = bytearray(f.read())
        changed[len(changed) // 2] ^= 0x01
        apt_install(older)
        self.assertEqual(installed_version(), "0.1.4")

        self.serve(genuine, bytes(changed))
        proc = self.start()
        page = Page(self.env, proc.pid)
        page.wait_for(shows("v0.1.4"))
        page.click("push button", "Log in with Veskor")
        page.wait_for(shows("Update available", "Version 0.1.5 is ready to install."), 90)

        # A package changed after signing, then a package signed with another key.
        for served, signature, why in (
                (bytes(changed), genuine, "the signature does not match the data"),
                (None, self.sign(newer, self.other_secret_key), "the data was signed with key")):
            self.serve(signature, served)
            if why != "the signature does not match the data":
                page.click("push button", "Retry")
                page.wait_for(shows("Update available"))
            page.click("push button", "Install Update")
            seen = page.wait_for(shows("Update check failed", "Retry"), 90)
            message = next(e["text"] for e in seen
                           if e["text"].startswith("The update's signature is not valid: "))
            self.assertIn(why, message)
            self.assertEqual(installed_version(), "0.1.4")
            self.assertFalse(os.path.exists(self.pkexec_record))
            self.assertIsNone(proc.poll())

        self.serve(genuine)
        page.click("push button", "Retry")
        page.wait_for(shows("Update available"))
        checks = len(self.manifest_requests())
        page.click("push button", "Install Update")
        self.assertEqual(proc.wait(120), 0)
        self.assertEqual(installed_version(), "0.1.5")
        with open(self.pkexec_record) as f:
            self.assertRegex(f.read(), "^" + re.escape(HELPER) + r" /\S+/update\.deb 0\.1\.5\n$")
        # The prompt says what it is for, and asks every time.
        with open(self.pkexec_actions) as f:
            self.assertEqual(f.read(), f"{app_identifier()}.install-update | {POLKIT_MESSAGE} | "
                                       "auth_admin | auth_admin | auth_admin\n")
        self.assertFalse(os.path.exists(os.path.join(self.home, "path-pkexec-ran")))

        page = Page(self.env, self.restarted())
        # The remembered session opens the dashboard again; its check finds nothing newer.
        page.wait_for(both(shows("v0.1.5"), text_starting("Welcome back, ")), 90)
        wait_until(lambda: len(self.manifest_requests()) > checks, 60, "the new version's check")
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            texts = page.texts()
            self.assertIn("v0.1.5", texts)
            for gone in ("Update available", "Install Update", "Launcher Update"):
                self.assertNotIn(gone, texts)

    def test_an_update_waits_for_the_dpkg_lock_and_brings_its_new_dependency(self):
        if package_state(NEW_DEPENDENCY):
            self.skipTest(f"{NEW_DEPENDENCY} is installed on this machine already")
        self.addCleanup(lambda: package_state(NEW_DEPENDENCY) and as_root(
            ["env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "purge", "-y", "-q",
             NEW_DEPENDENCY], stdout=subprocess.DEVNULL))
        newer = self.packages["0.1.6"]
        proc, page = self.offered("0.1.5", "0.1.6", newer, self.sign(newer, self.secret_key))

        # Another package tool holds the lock, as unattended upgrades may at login; it lets go
        # once apt-get says it waits for it.
        holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(lambda: holder.poll() is None and (holder.kill(), holder.wait()))
        self.assertEqual(holder.stdout.readline(), "held\n")
        page.click("push button", "Install Update")

        def waiting():
            try:
                with open(self.tool_output) as f:
                    return "Waiting for cache lock" in f.read()
            except FileNotFoundError:
                return False
        wait_until(waiting, 120, "apt-get to wait for the dpkg lock")
        self.assertIsNone(proc.poll())
        self.assertEqual(installed_version(), "0.1.5")
        holder.stdin.close()
        self.assertEqual(holder.wait(30), 0)

        self.assertEqual(proc.wait(300), 0)
        self.assertEqual(installed_version(), "0.1.6")
        self.assertEqual(package_state(NEW_DEPENDENCY), "install ok installed")
        self.assertEqual(dpkg_audit(), "")
        self.assertFalse(os.path.exists(self.dialog_record))
        page = Page(self.env, self.restarted())
        page.wait_for(shows("v0.1.6"), 90)

    def test_refused_updates_install_nothing_and_say_why(self):
        def refused(message_start):
            """Install Update on the offer fails with a message starting `message_start`;
            0.1.5 stays installed and the package system sound."""
            page.click("push button", "Install Update")
            seen = page.wait_for(both(shows("Update check failed", "Retry"),
                                      text_starting(message_start)), 300)
            self.assertEqual(installed_version(), "0.1.5")
            self.assertIsNone(package_state(MISSING_DEPENDENCY))
            self.assertEqual(dpkg_audit(), "")
            self.assertIsNone(proc.poll())
            return next(e["text"] for e in seen if e["text"].startswith(message_start))

        def retry(version, deb):
            self.offer(version, deb)
            with open(deb, "rb") as f:
                self.serve(self.sign(deb, self.secret_key), f.read())
            page.click("push button", "Retry")
            page.wait_for(shows(f"Version {version} is ready to install."))

        # The genuine, signed 0.1.4 offered as 0.1.6.
        older = self.packages["0.1.4"]
        proc, page = self.offered("0.1.5", "0.1.6", older, self.sign(older, self.secret_key))
        self.assertEqual(
            refused("The downloaded update is version 0.1.4"),
            "The downloaded update is version 0.1.4, which is not newer than the running "
            "version 0.1.5. Nothing was installed.")
        self.assertFalse(os.path.exists(self.pkexec_record))

        # The user dismisses the authentication prompt, then cancels the password box.
        with open(self.pkexec_mode, "w") as f:
            f.write("126")
        retry("0.1.6", self.packages["0.1.6"])
        refused("Authentication failed or was cancelled")
        with open(self.dialog_record) as f:
            self.assertEqual(len(f.read().splitlines()), 1)
        os.remove(self.pkexec_mode)

        # apt-get ran and failed: the dependency it cannot have, and no password box.
        retry("0.1.6", self.packages["0.1.6 missing"])
        self.assertEqual(refused("Failed to install .deb package: "),
                         f"Failed to install .deb package: {PACKAGE} : Depends: "
                         f"{MISSING_DEPENDENCY} but it is not installable")
        with open(self.dialog_record) as f:
            self.assertEqual(len(f.read().splitlines()), 1)
        with open(self.pkexec_record) as f:
            self.assertEqual(len(f.read().splitlines()), 2)

    def tool_text(self):
        try:
            with open(self.tool_output) as f:
                return f.read()
        except FileNotFoundError:
            return ""


# Set in the run that the namespace holds.
NAMESPACE_MARK = "PVL_PACKAGE_TEST_NAMESPACE"


def run_in_private_namespace():
    """Runs this program again in a mount namespace of its own (as root, which mounts need)."""
    args = ["unshare", "--mount", "--propagation", "private", "env", f"{NAMESPACE_MARK}=1",
            sys.executable] + sys.argv
    if os.geteuid() != 0:
        args = ["sudo", "-n"] + args
    os.execvp(args[0], args)


def overlay_usr_bin():
    """/tmp as a tmpfs of the namespace, and /usr/bin as an overlay whose changes live there: the
    stand-ins, like the package's own files in /usr/bin and the run's temporary files, are seen
    by this run alone and end with it."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "pvl-package-test", "/tmp"],
                   check=True)
    scratch = tempfile.mkdtemp(prefix="pvl-usr-bin-")
    for d in ("upper", "work"):
        os.mkdir(os.path.join(scratch, d))
    subprocess.run(["mount", "-t", "overlay", "pvl-package-test", "-o",
                    f"lowerdir=/usr/bin,upperdir={scratch}/upper,workdir={scratch}/work",
                    "/usr/bin"], check=True)


if __name__ == "__main__":
    if os.environ.get(NAMESPACE_MARK) != "1":
        run_in_private_namespace()
    overlay_usr_bin()
    RELEASE_PACKAGE, UPDATE_BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
