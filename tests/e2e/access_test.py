"""The page as players meet it who use the keyboard or a screen reader, in the real window: Enter
on a button whose work runs keeps the focus on it, with its focus ring, while it is busy and once
the work has ended (sign-in, Install / Repair, Verify, the update banner); and the install
status's live regions are there before a repair and show its changes through the accessibility
bus, where a screen reader reads them, while it runs.

Usage: access_test.py <automation binary> <fixtures folder>
"""

import json
import os
import subprocess
import sys
import unittest
import urllib.request

import repair_test
import session_test
from desktop import WebDriver, wait_until, wrap_post_message
from repair_test import small_pack
from session_test import SCREEN_WAIT, PrivateKeyring, screen

AUTOMATION_BINARY = None
HERE = os.path.dirname(os.path.abspath(__file__))
READER = os.path.join(HERE, "..", "package", "page_reader.py")
# Debian's GObject bindings, which the accessibility reader needs.
SYSTEM_PYTHON = "/usr/bin/python3"
ENTER = "\ue007"
SIGN_IN_FAILURE = "Token endpoint returned 503 Service Unavailable."
INSTALL_FAILURE = "Launcher update download failed: the release host did not answer."

# The page's calls as it makes them, counted; those named in window.__hold wait until the test
# lets them go (with an answer of its own, or to the back end). The build has no client secret
# and no update signing key: the stand-in takes any secret, and the release check answers here.
CALLS = wrap_post_message("""(text, post) => {
  const message = JSON.parse(text);
  const sent = window.__sent;
  sent[message.cmd] = (sent[message.cmd] || 0) + 1;
  if (message.cmd === 'oauth_login' && !message.args.config.clientSecret) {
    message.args.config.clientSecret = 'standin-client-secret';
  }
  if (message.cmd === 'plugin:updater|check') {
    return Promise.resolve(JSON.stringify({ok: {rid: 1, currentVersion: '0.1.4', version: '99.0.0',
                                                date: null, body: '', rawJson: {}}}));
  }
  if (window.__hold.has(message.cmd)) {
    return new Promise((resolve) => {
      (window.__held[message.cmd] ||= []).push((answer) => resolve(
          answer == null ? post(JSON.stringify(message)) : JSON.stringify(answer)));
    });
  }
  return post(JSON.stringify(message));
}""").replace("const bridge", "window.__sent = {}; window.__hold = new Set(); window.__held = {};\n"
              "const bridge", 1)

# The button with the given text inside the given element, as a WebDriver element.
BUTTON = """
return [...document.querySelectorAll(arguments[0] + ' button')]
    .find((b) => b.textContent.trim() === arguments[1]) || null;
"""

# Where the keyboard focus is: its text, whether it is busy, whether its focus ring shows (the
# engine's ring is an outline, drawn for :focus-visible), and the box it belongs to.
FOCUS = """
const e = document.activeElement;
if (!e || e === document.body) return null;
const style = getComputedStyle(e);
return {text: e.textContent.trim(), tag: e.tagName.toLowerCase(),
        busy: e.getAttribute('aria-disabled') === 'true', disabled: !!e.disabled,
        ring: e.matches(':focus-visible') && style.outlineStyle !== 'none'
              && parseFloat(style.outlineWidth) > 0,
        box: (e.closest('.modpack-panel, .launcher-update, .login-card') || {}).className || null};
"""

# The install status's live regions and the page's alerts, as the markup has them.
REGIONS = """
const box = document.querySelector('.install-status');
return {status: [...box.querySelectorAll('[role=status]')].map((e) =>
            [e.getAttribute('aria-live'), e.textContent.trim()]),
        alerts: [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent.trim()),
        bar: [...box.querySelectorAll('[role=progressbar]')].map((e) =>
            [e.getAttribute('aria-label'), e.getAttribute('aria-valuenow')])};
"""


def program_pid(driver):
    """The program the driver started: its child, running the automation binary."""
    def child():
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open(f"/proc/{pid}/stat") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                exe = os.readlink(f"/proc/{pid}/exe")
            except OSError:
                continue
            if parent == driver.proc.pid and exe == AUTOMATION_BINARY:
                return int(pid)
        return None
    return wait_until(child, 30, "the program's process")


@session_test.only_own_tests
class AccessTest(session_test.SessionTest):

    def button(self, driver, within, text):
        return wait_until(lambda: driver.execute(BUTTON, within, text), SCREEN_WAIT,
                          f"the button {text!r}")

    def enter(self, driver, within, text):
        """Enter on the button, as the keyboard gives it: the driver focuses it and types."""
        element = self.button(driver, within, text)
        key = next(iter(element.values()))
        driver.request("POST", driver.s(f"/element/{key}/value"), {"text": ENTER})

    def click(self, driver, within, text):
        """A mouse click on the button, as the driver gives it."""
        element = self.button(driver, within, text)
        key = next(iter(element.values()))
        driver.request("POST", driver.s(f"/element/{key}/click"), {})

    def focus_is(self, driver, want, what):
        """Waits until the focus is as `want` (a subset of FOCUS) and says where it is if not."""
        def matches():
            now = driver.execute(FOCUS)
            return now if now and all(now.get(k) == v for k, v in want.items()) else None
        try:
            return wait_until(matches, SCREEN_WAIT, what)
        except TimeoutError:
            self.fail(f"{what}: the focus is on {driver.execute(FOCUS)!r}, not {want!r}")

    def release(self, driver, command, answer=None):
        wait_until(lambda: driver.execute(f"return (window.__held[{command!r}] || []).length > 0"),
                   SCREEN_WAIT, f"the page's {command} call")
        driver.execute(f"window.__held[{command!r}].shift()(arguments[0])", answer)

    def sent(self, driver, command):
        return driver.execute(f"return window.__sent[{command!r}] || 0")

    def to_pack_view(self, driver):
        self.enter(driver, "main.home-dashboard .home-hero-actions", "Play Quenrik")
        wait_until(lambda: driver.execute("return !!document.querySelector('.modpack-panel')"),
                   SCREEN_WAIT, "the pack view")

    def test_enter_on_a_working_button_keeps_the_focus_on_it(self):
        panel = ".modpack-panel .patch-actions"
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            wait_until(lambda: screen(driver) == "sign-in", SCREEN_WAIT, "the sign-in screen")
            driver.execute(CALLS)
            card = {"box": "login-card brand-login-card"}

            # A sign-in that fails: busy while it waits, the focus on it, and after.
            driver.execute("window.__hold.add('oauth_login')")
            self.enter(driver, ".login-actions", "Log in with Veskor")
            self.focus_is(driver, {"text": "Waiting for Veskor\u2026", "busy": True, **card},
                          "the waiting sign-in button")
            self.enter(driver, ".login-actions", "Waiting for Veskor\u2026")
            self.release(driver, "oauth_login", {"err": SIGN_IN_FAILURE})
            self.focus_is(driver, {"text": "Log in with Veskor", "busy": False, "ring": True,
                                   **card}, "the sign-in button after a failed sign-in")
            self.assertEqual(self.sent(driver, "oauth_login"), 1, "a busy button was pressed")
            self.assertIn(SIGN_IN_FAILURE, driver.execute(
                "return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent)"))
            driver.execute("window.__hold.delete('oauth_login')")
            self.enter(driver, ".login-actions", "Log in with Discord")
            wait_until(lambda: screen(driver) == "dashboard", SCREEN_WAIT, "the dashboard")
            self.to_pack_view(driver)
            box = {"box": "panel modpack-panel"}

            # Install / Repair, then Verify: busy while it runs (a second Enter starts no other
            # run), then Ready.
            for command, label, busy in (("repair_quenrik_install", "Install / Repair Quenrik",
                                          "Installing..."),
                                         ("check_quenrik_install", "Verify", "Checking...")):
                before = self.sent(driver, command)
                driver.execute(f"window.__hold.add({command!r})")
                self.enter(driver, panel, label)
                self.focus_is(driver, {"text": busy, "busy": True, **box}, f"the busy {label}")
                self.enter(driver, panel, busy)
                driver.execute(f"window.__hold.delete({command!r})")
                self.release(driver, command)
                wait_until(lambda: driver.execute(
                    "return !!document.querySelector('.install-status-ready')"), SCREEN_WAIT,
                    f"the ready state after {label}")
                self.focus_is(driver, {"text": label, "busy": False, "ring": True, **box},
                              f"{label} after its run")
                self.assertEqual(self.sent(driver, command), before + 1, f"{label} ran twice")

            # The update banner: its button gives way to the bar, then to Retry; Retry, to the
            # next offer's button.
            banner = ".launcher-update"
            driver.execute("window.__hold.add('plugin:updater|download_and_install')")
            self.enter(driver, banner, "Install Update")
            self.focus_is(driver, {"tag": "div", "box": "launcher-update launcher-update-installing"},
                          "the update's progress bar")
            self.release(driver, "plugin:updater|download_and_install", {"err": INSTALL_FAILURE})
            self.focus_is(driver, {"text": "Retry", "ring": True,
                                   "box": "launcher-update launcher-update-failed"},
                          "Retry after a failed install")
            self.assertIn(INSTALL_FAILURE, driver.execute(
                "return [...document.querySelectorAll('[role=alert]')].map((e) => e.textContent)"))
            self.enter(driver, banner, "Retry")
            self.focus_is(driver, {"text": "Install Update", "ring": True,
                                   "box": "launcher-update launcher-update-available"},
                          "Install Update after a retried check")

            # With the mouse: a busy button takes no click either.
            before = self.sent(driver, "repair_quenrik_install")
            driver.execute("window.__hold.add('repair_quenrik_install')")
            self.click(driver, panel, "Install / Repair Quenrik")
            self.button(driver, panel, "Installing...")
            self.click(driver, panel, "Installing...")
            self.click(driver, panel, "Verify")
            driver.execute("window.__hold.delete('repair_quenrik_install')")
            self.release(driver, "repair_quenrik_install")
            self.button(driver, panel, "Install / Repair Quenrik")
            self.assertEqual([self.sent(driver, c) for c in ("repair_quenrik_install",
                                                             "check_quenrik_install")],
                             [before + 1, 1], "a busy button took a click")

    def test_a_screen_reader_reads_the_install_status_during_a_repair(self):
        keyring = PrivateKeyring(self.env)
        self.addCleanup(keyring.close)
        # The engine speaks to the accessibility bus, which the session bus starts.
        self.env.pop("NO_AT_BRIDGE", None)
        first = small_pack()["files"][0]["path"]
        # The repair's first download waits until the test has looked at the page.
        self.control({"route": "files", "hold": True, "times": 1})
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            self.sign_in(driver)
            self.to_pack_view(driver)
            pid = program_pid(driver)

            # Before any run: the regions are in the markup and on the bus, the file line's
            # empty.
            self.assertEqual(driver.execute(REGIONS), {
                "status": [["polite", "Install StatusNot checked"], ["polite", ""]],
                "alerts": [], "bar": [["Quenrik install progress", "0"]]})
            self.bus_shows(pid, ["INSTALL STATUS Not checked", ""], "the regions before a run")

            self.enter(driver, ".modpack-panel .patch-actions", "Install / Repair Quenrik")
            self.bus_shows(pid, ["INSTALL STATUS Installing", first], "the regions downloading")
            self.release_downloads()
            self.bus_shows(pid, ["INSTALL STATUS Ready", ""], "the regions after the repair")

    def control(self, entry, path="/__control"):
        req = urllib.request.Request(f"http://127.0.0.1:{self.standin.info['http']}{path}",
                                     data=json.dumps(entry).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.load(r)

    def release_downloads(self):
        self.assertEqual(self.control({}, "/__release"), {"ok": True, "released": 1})

    def bus_shows(self, pid, texts, what):
        """Waits until the page's two live regions read `texts` through the accessibility bus."""
        last = []

        def regions():
            out = subprocess.run([SYSTEM_PYTHON, READER, str(pid)], env=self.env,
                                 capture_output=True, text=True, timeout=120)
            if out.returncode != 0:
                return None
            last[:] = [[e["role"], e["text"], e["live"].get("live")]
                       for e in json.loads(out.stdout) if e["live"].get("live")]
            return last == [["status bar", t, "polite"] for t in texts]
        try:
            wait_until(regions, SCREEN_WAIT, what)
        except TimeoutError:
            self.fail(f"{what}: the bus shows {last!r}, not {texts!r}")


if __name__ == "__main__":
    AUTOMATION_BINARY = os.path.abspath(sys.argv[1])
    repair_test.FIXTURES = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
