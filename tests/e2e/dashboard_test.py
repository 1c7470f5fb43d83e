"""The dashboard in the real window, driven only through the page: signed in through the
stand-in's OAuth, the home view's news from the stand-in's feeds, the Quenrik view's install of
a small pack to the ready state, and opening the Minecraft Launcher.

Usage: dashboard_test.py <automation binary> <fixtures folder>
"""

import hashlib
import os
import sys
import unittest
import xml.etree.ElementTree as ElementTree

import repair_test
import session_test
from desktop import WebDriver, fixture, wait_until
from repair_test import small_pack

AUTOMATION_BINARY = None
FEED_FILES = ("guardian.rss", "content-encoded.rss", "narro.rss")

# Clicks the first button whose visible text is the given one; false when there is none or it
# is disabled or busy (aria-disabled), so a caller can wait for it.
CLICK = """
const button = [...document.querySelectorAll(arguments[0] + ' button')]
    .find((b) => b.textContent.trim() === arguments[1]);
if (!button || button.disabled || button.getAttribute('aria-disabled') === 'true') return false;
button.click();
return true;
"""

PANEL = """
const panel = document.querySelector('.modpack-panel');
if (!panel) return null;
const text = (s) => { const e = panel.querySelector(s); return e ? e.textContent.trim() : null; };
return {
    ready: !!panel.querySelector('.install-status.install-status-ready'),
    status: text('.install-status-heading strong'),
    detail: text('.install-status-detail'),
    summary: [...panel.querySelectorAll('.patch-summary-heading > *')].map((e) => e.textContent.trim()),
    installDir: text('.patch-install-dir'),
    error: text('.error'),
};
"""


def normalized(text):
    return " ".join((text or "").split())


def fixture_titles(fixtures):
    titles = set()
    for name in FEED_FILES:
        root = ElementTree.parse(fixture(fixtures, "rss", name)).getroot()
        titles.update(normalized(item.findtext("title")) for item in root.iter("item"))
    return titles


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


@session_test.only_own_tests
class DashboardTest(session_test.SessionTest):

    def setUp(self):
        super().setUp()
        # The same browser, except that a non-web address (the launcher's) is only recorded.
        proxy = f"http://127.0.0.1:{self.standin.info['proxy']}"
        self.opened = os.path.join(self.home, "opened")
        with open(os.path.join(self.home, "bin", "xdg-open"), "w") as f:
            f.write("#!/bin/sh\n"
                    f'printf "%s\\n" "$1" >> "{self.opened}"\n'
                    'case "$1" in http://*|https://*) ;; *) exit 0 ;; esac\n'
                    f'curl -sS -L --proxy "{proxy}" --noproxy 127.0.0.1 '
                    f'--cacert "{self.standin.info["ca"]}" -o /dev/null "$1" '
                    f'>> "{self.home}/browser.log" 2>&1 &\n')
        self.install = os.path.join(self.env["XDG_DATA_HOME"], session_test.IDENTIFIER,
                                    "instances", "quenrik", "stable")

    def opened_lines(self):
        with open(self.opened) as f:
            return f.read().splitlines()

    def test_sign_in_news_install_the_pack_and_open_the_launcher(self):
        manifest = small_pack()
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            self.sign_in(driver)

            # Home: the news cards carry titles of the stand-in's feed items.
            news = "return [...document.querySelectorAll('.home-news-list .news-item:not(.news-empty) h3')]" \
                   ".map((h) => h.textContent)"
            try:
                wait_until(lambda: len(driver.execute(news)) > 0, 20, "news items on the home view")
            except TimeoutError:
                self.fail("no news on the home view; it shows "
                          f"{driver.execute('return document.body.innerText')!r}")
            known = fixture_titles(repair_test.FIXTURES)
            shown = [normalized(t) for t in driver.execute(news)]
            self.assertEqual([t for t in shown if t not in known], [],
                             "news titles that are in none of the served feeds")

            # The pack view.
            self.assertTrue(driver.execute(CLICK, "main.home-dashboard", "Play Quenrik"),
                            "no \"Play Quenrik\" button on the home view")
            wait_until(lambda: driver.execute(PANEL) is not None, 10, "the Quenrik view's panel")

            # Install / repair from the panel until it shows the ready state.
            wait_until(lambda: driver.execute(CLICK, ".modpack-panel", "Install / Repair Quenrik"),
                       15, "an enabled \"Install / Repair Quenrik\" button")
            try:
                wait_until(lambda: (driver.execute(PANEL) or {}).get("ready"), 40,
                           "the panel's ready state")
            except TimeoutError:
                self.fail(f"the panel never got ready; it shows {driver.execute(PANEL)!r}")
            panel = driver.execute(PANEL)
            n = len(manifest["files"])
            self.assertEqual(panel["status"], "Ready", panel)
            self.assertIsNone(panel["error"], panel)
            self.assertEqual(panel["summary"], ["Ready", f"{n}/{n} files verified"], panel)
            self.assertEqual(panel["installDir"], self.install, panel)

            # The install folder under the private data home holds the pack's files.
            for entry in manifest["files"]:
                path = os.path.join(self.install, *entry["path"].split("/"))
                self.assertTrue(os.path.isfile(path), f"{entry['path']} is not installed")
                self.assertEqual(sha256_of(path), entry["sha256"].lower(), entry["path"])

            # The launcher is opened through the desktop's opener with its own address.
            before = len(self.opened_lines())
            wait_until(lambda: driver.execute(CLICK, ".modpack-panel", "Open Minecraft Launcher"),
                       10, "an enabled \"Open Minecraft Launcher\" button")
            try:
                wait_until(lambda: len(self.opened_lines()) > before, 10,
                           "the opener's call for the launcher")
            except TimeoutError:
                self.fail(f"the opener was not called; the panel shows {driver.execute(PANEL)!r}")
            self.assertEqual(self.opened_lines()[before:], ["minecraft://"])
            wait_until(lambda: driver.execute(
                "return !!document.querySelector('.modpack-panel') && [...document"
                ".querySelectorAll('.modpack-panel button')].some((b) => b.textContent.trim()"
                " === 'Open Minecraft Launcher')"), 10, "the launcher button back from opening")
            self.assertIsNone(driver.execute(PANEL)["error"])


if __name__ == "__main__":
    AUTOMATION_BINARY = os.path.abspath(sys.argv[1])
    repair_test.FIXTURES = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
