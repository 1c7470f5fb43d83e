"""Signing in from the page in the real window, through the stand-in's OAuth, and keeping the
session across a restart: sealed with a key from a private keyring, also when the keyring answers
slowly; not kept at all, and the page saying so, when there is no keyring; and with a keyring
that holds no collection yet, nothing asked of the player until a sign-in is to be remembered.

Usage: session_test.py <automation binary> <fixtures folder>
"""

import glob
import json
import os
import signal
import subprocess
import sys
import unittest

from desktop import DesktopTestCase, WebDriver, wait_until, wrap_post_message
from repair_test import Standin, small_pack

AUTOMATION_BINARY = None
FIXTURES = None
IDENTIFIER = "example.veskor.launcher"
ENTRY = "veskor.launcher.session.v1"
SECRETS = ("standin-access-token", "standin-refresh-token")
# How long a screen may take to show: on a busy machine (load averages of 50 and more) a start of
# the program alone can take most of a minute. Only a bound: every wait ends with what it waits for.
SCREEN_WAIT = 90

ADD_CLIENT_SECRET = wrap_post_message("""(text, post) => {
  const message = JSON.parse(text);
  if (message.cmd === 'oauth_login' && !message.args.config.clientSecret) {
    message.args.config.clientSecret = 'standin-client-secret';
  }
  return post(JSON.stringify(message));
}""")


def has_text(data, text):
    """The storage file is SQLite: keys and values may be UTF-8 or UTF-16."""
    return any(text.encode(c) in data for c in ("utf-8", "utf-16-le", "utf-16-be"))


def screen(driver):
    return driver.execute(
        "if (document.querySelector('main.login-shell')) return 'sign-in';"
        "if (document.querySelector('main.dashboard')) return 'dashboard';"
        "if (document.querySelector('main.loading')) return 'opening';"
        "return 'none';")


BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <servicedir>{services}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    """A session bus of our own. Its services start on demand from the system's activation files,
    as on a desktop, or, given `services`, only from the files in that folder."""

    def __init__(self, env, services=None):
        args = ["dbus-daemon", "--nofork", "--print-address=1"]
        if services is None:
            args.append("--session")
        else:
            config = os.path.join(services, "bus.conf")
            with open(config, "w") as f:
                f.write(BUS_CONFIG.format(services=services))
            args.append(f"--config-file={config}")
        self.proc = subprocess.Popen(args, stderr=subprocess.DEVNULL, env=env,
                                     stdout=subprocess.PIPE, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.proc.stdout.readline().strip()
        self.env = env

    def owned(self, name):
        return subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
            env=self.env, capture_output=True, text=True).stdout.strip().endswith("true")

    def owner_pid(self, name):
        reply = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
             f"string:{name}"], env=self.env, capture_output=True, text=True).stdout.split()
        return int(reply[-1]) if reply and reply[-1].isdigit() else None

    def close(self):
        # What the bus started on demand outlives it unless stopped.
        for name in ACTIVATED:
            pid = self.owner_pid(name)
            if pid:
                try:
                    os.kill(pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        stop(self.proc)
        self.proc.stdout.close()


ACTIVATED = ("org.freedesktop.secrets", "org.gnome.keyring.SystemPrompter")


def stop(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class PrivateKeyring:
    """A session bus of our own with a keyring unlocked by a password fed on standard input."""

    def __init__(self, env):
        self.env = env
        self.bus = PrivateBus(env)
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.keyring.stdin.write(b"test-keyring-password")
        self.keyring.stdin.close()
        wait_until(lambda: self.bus.owned("org.freedesktop.secrets"), 60,
                   "the keyring on the session bus")

    def close(self):
        stop(self.keyring)
        self.bus.close()


# Started by the bus when first asked for, five seconds late, as a keyring right after login
# may be: the delay is the stand-in's, the test only waits for what the page shows.
SLOW_KEYRING = """#!/bin/sh
sleep 5
export DBUS_SESSION_BUS_ADDRESS="$DBUS_STARTER_ADDRESS"
exec gnome-keyring-daemon --foreground --unlock --components=secrets < "{password}"
"""


class SlowKeyring:
    """The same keyring (its files are in the home), started by the bus only five seconds after
    the first call that needs it."""

    def __init__(self, env, home):
        services = os.path.join(home, "bus-services")
        os.makedirs(services, exist_ok=True)
        password = os.path.join(home, "keyring-password")
        with open(password, "w") as f:
            f.write("test-keyring-password")
        starter = os.path.join(services, "slow-keyring")
        with open(starter, "w") as f:
            f.write(SLOW_KEYRING.format(password=password))
        os.chmod(starter, 0o700)
        with open(os.path.join(services, "org.freedesktop.secrets.service"), "w") as f:
            f.write(f"[D-BUS Service]\nName=org.freedesktop.secrets\nExec={starter}\n")
        self.bus = PrivateBus(env, services)

    def close(self):
        self.bus.close()


class BusMonitor:
    """Every message on the bus, written down in order; `mark` puts a call of the test's own
    into the record and waits until it is there, so that everything before it is too."""

    def __init__(self, env, home):
        self.env = env
        self.path = os.path.join(home, "bus.log")
        self.out = open(self.path, "w")
        self.proc = subprocess.Popen(["dbus-monitor", "--session"], env=env, stdout=self.out,
                                     stderr=subprocess.DEVNULL)
        self.marks = 0
        wait_until(lambda: "NameAcquired" in self.text() or "NameLost" in self.text(), 60,
                   "the bus monitor")

    def text(self):
        with open(self.path, errors="replace") as f:
            return f.read()

    def mark(self):
        self.marks += 1
        mark = f"pvl-test-mark-{self.marks}"
        subprocess.run(["dbus-send", "--session", "--type=signal", "/org/pvl/Test",
                        "org.pvl.Test.Mark", f"string:{mark}"], env=self.env, capture_output=True)
        wait_until(lambda: mark in self.text(), 60, "the mark in the bus record")
        text = self.text()
        return text[:text.index(mark)]

    def close(self):
        stop(self.proc)
        self.out.close()


# What a keyring's prompt goes through: creating a collection or an item, and the prompt itself.
PROMPTING = ("member=CreateCollection", "member=CreateItem", "interface=org.freedesktop.Secret.Prompt",
             "org.gnome.keyring.SystemPrompter", "member=BeginPrompting")


def ask_for_key(driver, want):
    """Asks the shell's keyring handler, as a script of the page other than its own would."""
    return json.loads(driver.execute_async(
        "const done = arguments[arguments.length - 1];"
        f"window.webkit.messageHandlers.pvlSessionKey.postMessage('{want}')"
        ".then(done, (e) => done(JSON.stringify({error: String(e)})));"))


def remember_box(driver):
    return driver.execute(
        "const box = document.querySelector('.checkbox-row input');"
        "const why = document.getElementById(box.getAttribute('aria-describedby'));"
        "return [box.checked, box.disabled, why ? why.textContent : null]")


def sign_in_through_standin(home, env, manifest=None):
    """Sets `env` up to sign in through the stand-in of the maker's services, which serves
    `manifest` (the small pack unless given): its proxy and test CA, and a browser that follows
    the stand-in's authorize redirect straight to the loopback callback. Returns the stand-in, to
    close."""
    manifest_file = os.path.join(home, "served-manifest.json")
    with open(manifest_file, "w", encoding="utf-8") as f:
        json.dump(small_pack() if manifest is None else manifest, f)
    standin = Standin(manifest_file)
    for name in ("SSL_CERT_DIR", "CURL_CA_BUNDLE"):
        env.pop(name, None)
    proxy = f"http://127.0.0.1:{standin.info['proxy']}"
    env["HTTPS_PROXY"] = proxy
    env["SSL_CERT_FILE"] = standin.info["ca"]
    bin_dir = os.path.join(home, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    opener = os.path.join(bin_dir, "xdg-open")
    with open(opener, "w") as f:
        f.write("#!/bin/sh\n"
                f'printf "%s\\n" "$1" >> "{home}/opened"\n'
                f'curl -sS -L --proxy "{proxy}" --noproxy 127.0.0.1 '
                f'--cacert "{standin.info["ca"]}" -o /dev/null "$1" '
                f'>> "{home}/browser.log" 2>&1 &\n')
    os.chmod(opener, 0o700)
    env["PATH"] = bin_dir + os.pathsep + env["PATH"]
    return standin


def sign_in(driver, home, meanwhile=None):
    """Presses "Log in with Veskor" once the sign-in screen is there, and waits for the
    dashboard; `meanwhile` runs after the press."""
    wait_until(lambda: screen(driver) == "sign-in", SCREEN_WAIT, "the sign-in screen")
    # A build carries no client secret unless it is given one; the stand-in takes any.
    driver.execute(ADD_CLIENT_SECRET)
    driver.execute("document.querySelector('.login-actions button').click()")
    if meanwhile:
        meanwhile()
    try:
        wait_until(lambda: screen(driver) == "dashboard", SCREEN_WAIT,
                   "the dashboard after signing in")
    except TimeoutError:
        shown = driver.execute("const e = document.querySelector('.error');"
                               "return e ? e.textContent : document.body.innerText")
        log = os.path.join(home, "browser.log")
        raise AssertionError(f"no dashboard; the page shows {shown!r}; the browser said "
                             f"{open(log).read() if os.path.exists(log) else 'nothing'!r}")
    with open(os.path.join(home, "opened")) as f:
        if "/oauth/authorize/" not in f.read():
            raise AssertionError("the sign-in did not open the authorize page")


def storage_bytes(env):
    data = os.path.join(env["XDG_DATA_HOME"], IDENTIFIER, "webview", "localstorage")
    found = b""
    for name in glob.glob(os.path.join(data, "*")):
        try:
            with open(name, "rb") as f:
                found += f.read()
        except FileNotFoundError:
            pass  # the engine folded its write-ahead log into the database meanwhile
    return found


class SessionTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.standin = sign_in_through_standin(self.home, self.env)
        self.addCleanup(self.standin.close)

    def storage_bytes(self):
        return storage_bytes(self.env)

    def sign_in(self, driver, meanwhile=None):
        sign_in(driver, self.home, meanwhile)

    def test_remembered_session_is_sealed_and_survives_a_restart(self):
        keyring = PrivateKeyring(self.env)
        self.addCleanup(keyring.close)
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            self.sign_in(driver)
            # What the page stores is sealed: no token in it, in any member.
            stored = driver.execute(f"return localStorage.getItem('{ENTRY}')")
            self.assertTrue(stored)
            for secret in SECRETS + ("accessToken", "Stand-in Player"):
                self.assertNotIn(secret, stored)
            # The page's own module has had the key: another script gets none.
            self.assertEqual(ask_for_key(driver, "look"), {"state": "given"})
            self.assertEqual(ask_for_key(driver, "make"), {"state": "given"})
            # The engine writes storage on its own schedule, and ending the session may stop the
            # program before it has: wait for the entry to reach the file.
            wait_until(lambda: has_text(self.storage_bytes(), ENTRY), SCREEN_WAIT,
                       "the entry in the storage file")
        on_disk = self.storage_bytes()
        for secret in SECRETS:
            self.assertFalse(has_text(on_disk, secret), f"{secret} is on disk as clear text")
        # Restarted: the dashboard comes back without a sign-in.
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            wait_until(lambda: screen(driver) == "dashboard", SCREEN_WAIT, "the dashboard after a restart")
            with open(os.path.join(self.home, "opened")) as f:
                self.assertEqual(f.read().count("/oauth/authorize/"), 1)

    def test_a_keyring_that_answers_after_five_seconds_keeps_the_session(self):
        keyring = PrivateKeyring(self.env)
        self.addCleanup(keyring.close)
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            self.sign_in(driver)
        keyring.close()
        slow = SlowKeyring(self.env, self.home)
        self.addCleanup(slow.close)
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            wait_until(lambda: screen(driver) == "dashboard", SCREEN_WAIT,
                       "the dashboard once the keyring answers")
            with open(os.path.join(self.home, "opened")) as f:
                self.assertEqual(f.read().count("/oauth/authorize/"), 1)

    def test_without_a_keyring_the_session_lives_in_memory_only(self):
        # Unticked, disabled, and why.
        reason = [False, True, "Unavailable: no keyring was found on this desktop."]
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            wait_until(lambda: screen(driver) == "sign-in", SCREEN_WAIT, "the sign-in screen")
            wait_until(lambda: remember_box(driver) == reason, SCREEN_WAIT,
                       "the checkbox saying why")
            self.sign_in(driver)
            self.assertIsNone(driver.execute(f"return localStorage.getItem('{ENTRY}')"))
        self.assertFalse(has_text(self.storage_bytes(), ENTRY), "an entry was written")
        # A session bus on which nobody keeps secrets says the same.
        services = os.path.join(self.home, "no-services")
        os.makedirs(services)
        bus = PrivateBus(self.env, services)
        self.addCleanup(bus.close)
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            wait_until(lambda: screen(driver) == "sign-in", SCREEN_WAIT,
                       "the sign-in screen after a restart")
            wait_until(lambda: remember_box(driver) == reason, SCREEN_WAIT,
                       "the checkbox saying why")

    def test_without_a_login_keyring_only_a_remembered_sign_in_makes_the_key(self):
        # The system's activation files start the keyring, and its prompter, when first asked.
        bus = PrivateBus(self.env)
        self.addCleanup(bus.close)
        monitor = BusMonitor(self.env, self.home)
        self.addCleanup(monitor.close)
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            wait_until(lambda: screen(driver) == "sign-in", SCREEN_WAIT, "the sign-in screen")
            # Answered once the look-up at start has its answer: the keyring holds no key.
            self.assertEqual(ask_for_key(driver, "look"), {"state": "none"})
            at_start = monitor.mark()
            self.assertIn("org.freedesktop.Secret.Service", at_start)
            for trace in PROMPTING:
                self.assertNotIn(trace, at_start)
            self.assertEqual(remember_box(driver), [True, False, None])
            self.sign_in(driver, meanwhile=self.answer_new_keyring_prompt)
            self.assertTrue(driver.execute(f"return localStorage.getItem('{ENTRY}')"))
        signed_in = monitor.mark()
        self.assertIn("member=CreateCollection", signed_in)
        self.assertIn("interface=org.freedesktop.Secret.Prompt", signed_in)
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            wait_until(lambda: screen(driver) == "dashboard", SCREEN_WAIT, "the dashboard after a restart")

    def answer_new_keyring_prompt(self):
        """Types a password, twice, into the keyring's "Choose password for new keyring"."""
        self.answer_prompt(["type", "new-keyring-password"], ["key", "Tab"],
                           ["type", "new-keyring-password"], ["key", "Return"])

    def answer_prompt(self, *keys):
        """Waits for the keyring's prompt and gives it `keys` (xdotool commands)."""
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--class",
                                "gcr-prompter"], env=self.env, capture_output=True, text=True,
                               timeout=SCREEN_WAIT)
        window = found.stdout.split()[0]
        # Keys go to the window that has the focus, the password field first.
        for command in (["windowfocus", "--sync", window], *keys):
            subprocess.run(["xdotool", *command], env=self.env, check=True, capture_output=True,
                           timeout=60)


def only_own_tests(cls):
    """A test class that takes SessionTest for its sign-in runs only its own tests, not the
    session tests it inherits."""
    for name in dir(SessionTest):
        if name.startswith("test_") and name not in cls.__dict__:
            setattr(cls, name, None)
    return cls


if __name__ == "__main__":
    AUTOMATION_BINARY = os.path.abspath(sys.argv[1])
    FIXTURES = os.path.abspath(sys.argv[2])
    import repair_test
    repair_test.FIXTURES = FIXTURES
    unittest.main(argv=sys.argv[:1], verbosity=2)
