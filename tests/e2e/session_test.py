"""Signing in from the page in the real window, through the stand-in's OAuth, and keeping the
session across a restart: sealed with a key from a private keyring, or not kept at all when no
keyring answers.

Usage: session_test.py <automation binary> <fixtures folder>
"""

import glob
import json
import os
import subprocess
import sys
import unittest

from desktop import DesktopTestCase, WebDriver, wait_until
from repair_test import Standin, small_pack

AUTOMATION_BINARY = None
FIXTURES = None
IDENTIFIER = "example.veskor.launcher"
ENTRY = "veskor.launcher.session.v1"
SECRETS = ("standin-access-token", "standin-refresh-token")

ADD_CLIENT_SECRET = """
const handler = window.webkit.messageHandlers.pvl;
const post = handler.postMessage.bind(handler);
handler.postMessage = (text) => {
  const message = JSON.parse(text);
  if (message.cmd === 'oauth_login' && !message.args.config.clientSecret) {
    message.args.config.clientSecret = 'standin-client-secret';
  }
  return post(JSON.stringify(message));
};
// The engine's handler object, and the replaced function with it, lasts only while something
// keeps it: a busy machine collected it before the click.
window.pvlTestSignInHandler = handler;
"""


def has_text(data, text):
    """The storage file is SQLite: keys and values may be UTF-8 or UTF-16."""
    return any(text.encode(c) in data for c in ("utf-8", "utf-16-le", "utf-16-be"))


def screen(driver):
    return driver.execute(
        "if (document.querySelector('main.login-shell')) return 'sign-in';"
        "if (document.querySelector('main.dashboard')) return 'dashboard';"
        "if (document.querySelector('main.loading')) return 'opening';"
        "return 'none';")


class PrivateKeyring:
    """A session bus of our own with a keyring unlocked by a password fed on standard input."""

    def __init__(self, env):
        self.env = env
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stderr=subprocess.DEVNULL,
                                    env=env, stdout=subprocess.PIPE, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.keyring = subprocess.Popen(
            ["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.keyring.stdin.write(b"test-keyring-password")
        self.keyring.stdin.close()
        wait_until(lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
             "string:org.freedesktop.secrets"], env=env, capture_output=True,
            text=True).stdout.strip().endswith("true"), 15, "the keyring on the session bus")

    def close(self):
        for proc in (self.keyring, self.bus):
            proc.terminate()
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        self.bus.stdout.close()


class SessionTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        manifest_file = os.path.join(self.home, "served-manifest.json")
        with open(manifest_file, "w", encoding="utf-8") as f:
            json.dump(small_pack(), f)
        self.standin = Standin(manifest_file)
        self.addCleanup(self.standin.close)
        for name in ("SSL_CERT_DIR", "CURL_CA_BUNDLE"):
            self.env.pop(name, None)
        proxy = f"http://127.0.0.1:{self.standin.info['proxy']}"
        self.env["HTTPS_PROXY"] = proxy
        self.env["SSL_CERT_FILE"] = self.standin.info["ca"]
        # The browser: follows the stand-in's authorize redirect straight to the loopback callback.
        bin_dir = os.path.join(self.home, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\n"
                    f'printf "%s\\n" "$1" >> "{self.home}/opened"\n'
                    f'curl -sS -L --proxy "{proxy}" --noproxy 127.0.0.1 '
                    f'--cacert "{self.standin.info["ca"]}" -o /dev/null "$1" '
                    f'>> "{self.home}/browser.log" 2>&1 &\n')
        os.chmod(opener, 0o700)
        self.env["PATH"] = bin_dir + os.pathsep + self.env["PATH"]

    def storage_bytes(self):
        data = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER, "webview", "localstorage")
        found = b""
        for name in glob.glob(os.path.join(data, "*")):
            try:
                with open(name, "rb") as f:
                    found += f.read()
            except FileNotFoundError:
                pass  # the engine folded its write-ahead log into the database meanwhile
        return found

    def sign_in(self, driver):
        wait_until(lambda: screen(driver) == "sign-in", 20, "the sign-in screen")
        # A build carries no client secret unless it is given one; the stand-in takes any.
        driver.execute(ADD_CLIENT_SECRET)
        driver.execute("document.querySelector('.login-actions button').click()")
        try:
            wait_until(lambda: screen(driver) == "dashboard", 30, "the dashboard after signing in")
        except TimeoutError:
            shown = driver.execute("const e = document.querySelector('.error');"
                                   "return e ? e.textContent : document.body.innerText")
            log = os.path.join(self.home, "browser.log")
            self.fail(f"no dashboard; the page shows {shown!r}; the browser said "
                      f"{open(log).read() if os.path.exists(log) else 'nothing'!r}")
        with open(os.path.join(self.home, "opened")) as f:
            self.assertIn("/oauth/authorize/", f.read())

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
            # The key is handed over once and is no enumerable member of the window.
            self.assertEqual(driver.execute(
                "return [typeof window.__PVL_SESSION_KEY__, window.__PVL_SESSION_KEY__(),"
                " Object.keys(window).includes('__PVL_SESSION_KEY__')]"), ["function", None, False])
        on_disk = self.storage_bytes()
        self.assertTrue(has_text(on_disk, ENTRY), "the entry is not in the storage file")
        for secret in SECRETS:
            self.assertFalse(has_text(on_disk, secret), f"{secret} is on disk as clear text")
        # Restarted: the dashboard comes back without a sign-in.
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            wait_until(lambda: screen(driver) == "dashboard", 20, "the dashboard after a restart")
            with open(os.path.join(self.home, "opened")) as f:
                self.assertEqual(f.read().count("/oauth/authorize/"), 1)

    def test_without_a_keyring_the_session_lives_in_memory_only(self):
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            self.sign_in(driver)
            self.assertIsNone(driver.execute(f"return localStorage.getItem('{ENTRY}')"))
        self.assertFalse(has_text(self.storage_bytes(), ENTRY), "an entry was written")
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            wait_until(lambda: screen(driver) == "sign-in", 20, "the sign-in screen after a restart")


if __name__ == "__main__":
    AUTOMATION_BINARY = os.path.abspath(sys.argv[1])
    FIXTURES = os.path.abspath(sys.argv[2])
    import repair_test
    repair_test.FIXTURES = FIXTURES
    unittest.main(argv=sys.argv[:1], verbosity=2)
