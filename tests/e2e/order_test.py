"""What the back end sends reaches the page in the order it was produced: the pack panel of the
real page, driven by its own buttons, ends each check in the state of the check's answer, never
in the state of a progress event that came after it.

Usage: order_test.py <automation binary> <fixtures folder>
"""

import hashlib
import json
import os
import sys
import unittest
import urllib.request

import repair_test
import session_test
from dashboard_test import CLICK, PANEL
from desktop import PAGE_INVOKE, WebDriver, wait_until
from repair_test import small_pack

AUTOMATION_BINARY = None
ROUNDS = 10

# Records the Verify button (its label and whether it is blocked, disabled or busy) and the status
# label after every change of the panel, and the progress events as they reach the page.
WATCH = PAGE_INVOKE + """
const done = arguments[arguments.length - 1];
const panel = document.querySelector('.modpack-panel');
window.__panelLog = [];
window.__progress = [];
const record = () => {
  const status = panel.querySelector('.install-status-heading strong');
  const verify = [...panel.querySelectorAll('button')]
      .find((b) => ['Verify', 'Checking...'].includes(b.textContent.trim()));
  window.__panelLog.push([verify ? verify.textContent.trim() : null,
                          verify ? verify.disabled || verify.getAttribute('aria-disabled') === 'true' : null,
                          status ? status.textContent.trim() : null]);
};
new MutationObserver(record).observe(panel, {subtree: true, childList: true, characterData: true,
                                             attributes: true});
const handler = window.__PVL_IPC__.register((m) => window.__progress.push(m.payload), false);
pvlInvoke('plugin:event|listen', {event: 'quenrik-repair-progress', target: {kind: 'Any'}, handler})
  .then(done);
"""

# Runs a check through the page's bridge and hands back the phases of the events seen when the
# answer came, and whether it answered ok or err.
BRIDGE_CHECK = PAGE_INVOKE + """
const done = arguments[arguments.length - 1];
const phases = [];
const registry = window.__PVL_IPC__;
const handler = registry.register((m) => phases.push(m.payload.phase), false);
(async () => {
  const listening = await pvlInvoke('plugin:event|listen',
                                    {event: 'quenrik-repair-progress', target: {kind: 'Any'}, handler});
  const answer = await pvlInvoke('check_quenrik_install', {});
  const seen = [...phases];
  registry.unregister(handler);
  await pvlInvoke('plugin:event|unlisten', {event: 'quenrik-repair-progress', eventId: listening.ok});
  done({answer: Object.keys(answer), seen});
})().catch((e) => done({error: String(e)}));
"""

# True once a round has settled: the check's `count` events have reached the page, the panel
# shows the last of them, and Verify is enabled again after the answer. The page draws a state
# change later than it receives it; showing the last event's message, it has drawn every change
# up to it.
SETTLED = """
const [count] = arguments;
const seen = window.__progress;
if (seen.length < count) return false;
const button = [...document.querySelectorAll('.modpack-panel button')]
    .find((b) => b.textContent.trim() === 'Verify');
const detail = document.querySelector('.modpack-panel .install-detail-text');
return !!button && !button.disabled && button.getAttribute('aria-disabled') !== 'true' && !!detail &&
    detail.textContent.trim() === seen[seen.length - 1].message;
"""


def failing_pack():
    """The small pack with many missing files ahead of an entry the path rule refuses: the check
    emits an event for each of them and then fails at once."""
    pack = small_pack()
    extra = [{"path": f"mods/missing-{i:03}.jar", "sha256": "0" * 64, "sizeBytes": 4096}
             for i in range(300)]
    refused = {"path": "/etc/quenrik-absolute.jar", "sha256": "0" * 64, "sizeBytes": 1}
    return dict(pack, files=pack["files"] + extra + [refused])


def installed_pack(install_dir):
    """A pack of 300 small files already in place, so that a check emits an event for each and
    then answers ready."""
    pack = small_pack()
    files = []
    for i in range(300):
        path = f"mods/present-{i:03}.jar"
        data = hashlib.sha256(path.encode()).digest() * 128
        target = os.path.join(install_dir, *path.split("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
        files.append({"path": path, "sha256": hashlib.sha256(data).hexdigest(),
                      "sizeBytes": len(data)})
    return dict(pack, files=files, removeExtraFilesUnder=[])


@session_test.only_own_tests
class OrderTest(session_test.SessionTest):

    def control(self, entries):
        req = urllib.request.Request(
            f"http://127.0.0.1:{self.standin.info['http']}/__control",
            data=json.dumps(entries).encode(), method="POST",
            headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            self.assertEqual(json.load(r), {"ok": True})

    def open_pack_view(self, driver):
        self.sign_in(driver)
        wait_until(lambda: driver.execute(CLICK, "main.home-dashboard", "Play Quenrik"), 15,
                   "the \"Play Quenrik\" button")
        wait_until(lambda: driver.execute(PANEL) is not None, 10, "the Quenrik view's panel")
        self.assertEqual(set(driver.execute_async(WATCH)), {"ok"})

    def verify_rounds(self, driver, final, events):
        """Presses Verify ROUNDS times for a check that emits `events` events; each time the
        panel must end in `final`, and once the answer has been shown nothing may move it away."""
        for n in range(ROUNDS):
            driver.execute("window.__panelLog = []; window.__progress = []")
            wait_until(lambda: driver.execute(CLICK, ".modpack-panel", "Verify"), 15,
                       "an enabled Verify button")
            wait_until(lambda: driver.execute(SETTLED, events), 30,
                       "the check's answer and its last event on the panel")
            self.assertEqual(len(driver.execute("return window.__progress")), events, f"round {n}")
            log = driver.execute("return window.__panelLog")
            panel = driver.execute(PANEL)
            self.assertEqual(panel["status"], final, f"round {n}: {panel!r}")
            # The answer is the first enabled Verify after the running check's "Checking...";
            # anything before the click (the profile detection ending) does not count.
            running = next((i for i, (text, _, _) in enumerate(log) if text == "Checking..."), None)
            self.assertIsNotNone(running, f"round {n}: {log!r}")
            answered = next((i for i, (text, disabled, _) in enumerate(log)
                             if i > running and text == "Verify" and not disabled), None)
            self.assertIsNotNone(answered, f"round {n}: {log!r}")
            self.assertEqual({status for _, _, status in log[answered:]}, {final},
                             f"round {n}: the panel moved after the answer: {log[answered:]!r}")

    def bridge_rounds(self, driver, answer, phases):
        """Checks ROUNDS times through the bridge: when the answer comes, every event emitted
        before it has come too."""
        for n in range(ROUNDS):
            run = driver.execute_async(BRIDGE_CHECK)
            self.assertEqual(run, {"answer": [answer], "seen": phases}, f"round {n}")

    def test_a_check_that_fails_at_once_ends_failed_every_time(self):
        self.control({"route": "manifest", "body": json.dumps(failing_pack()),
                      "content_type": "application/json"})
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            self.open_pack_view(driver)
            phases = ["checking"] * (1 + len(small_pack()["files"]) + 300)
            self.verify_rounds(driver, "Failed", len(phases))
            self.bridge_rounds(driver, "err", phases)
            error = driver.execute(PANEL)["error"]
            self.assertIn("/etc/quenrik-absolute.jar", error or "")

    def test_a_check_of_an_installed_pack_ends_ready_every_time(self):
        install = os.path.join(self.env["XDG_DATA_HOME"], session_test.IDENTIFIER, "instances",
                               "quenrik", "stable")
        self.control({"route": "manifest", "body": json.dumps(installed_pack(install)),
                      "content_type": "application/json"})
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            self.open_pack_view(driver)
            phases = ["checking"] * 301 + ["ready"]
            self.verify_rounds(driver, "Ready", len(phases))
            self.bridge_rounds(driver, "ok", phases)


if __name__ == "__main__":
    AUTOMATION_BINARY = os.path.abspath(sys.argv[1])
    repair_test.FIXTURES = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
