"""A locked keyring, as an auto-login desktop has it, in the real window: asked to unlock only
to open a remembered session; a dismissed prompt keeps the entry and the sign-in screen says why,
and the next start asks again; with nothing remembered nothing asks at start.

Usage: keyring_test.py <automation binary> <fixtures folder>
"""

import os
import sys
import unittest

import repair_test
import session_test
from desktop import WebDriver, wait_until
from session_test import (ENTRY, PROMPTING, SCREEN_WAIT, BusMonitor, PrivateBus, PrivateKeyring,
                          ask_for_key, has_text, remember_box, screen)

AUTOMATION_BINARY = None
STORED = f"return localStorage.getItem('{ENTRY}')"


@session_test.only_own_tests
class LockedKeyringTest(session_test.SessionTest):
    def test_a_locked_keyring_is_asked_to_unlock_only_for_a_remembered_session(self):
        keyring = PrivateKeyring(self.env)
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            self.sign_in(driver)
            stored = driver.execute(STORED)
            wait_until(lambda: has_text(self.storage_bytes(), ENTRY), SCREEN_WAIT,
                       "the entry in the storage file")
        keyring.close()
        # The same keyring, started by the bus when first asked, without its password: locked.
        bus = PrivateBus(self.env)
        self.addCleanup(bus.close)
        # The player dismisses the prompt: the sign-in screen says why, and the entry stays.
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            self.answer_prompt(["key", "Escape"])
            wait_until(lambda: screen(driver) == "sign-in", SCREEN_WAIT, "the sign-in screen")
            wait_until(lambda: remember_box(driver)[2], SCREEN_WAIT, "the reason at the box")
            self.assertEqual(remember_box(driver), [
                True, False,
                "The keyring stayed locked, so the remembered sign-in could not be read."])
            self.assertEqual(driver.execute(STORED), stored)
        # The next start asks again; unlocked, the session comes back without a sign-in.
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            self.answer_prompt(["type", "test-keyring-password"], ["key", "Return"])
            wait_until(lambda: screen(driver) == "dashboard", SCREEN_WAIT,
                       "the dashboard once the keyring is unlocked")
        with open(os.path.join(self.home, "opened")) as f:
            self.assertEqual(f.read().count("/oauth/authorize/"), 1)

    def test_a_locked_keyring_with_nothing_remembered_asks_nothing_at_start(self):
        # The login keyring made with its password, then started by the bus without it.
        PrivateKeyring(self.env).close()
        bus = PrivateBus(self.env)
        self.addCleanup(bus.close)
        monitor = BusMonitor(self.env, self.home)
        self.addCleanup(monitor.close)
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            wait_until(lambda: screen(driver) == "sign-in", SCREEN_WAIT, "the sign-in screen")
            self.assertEqual(ask_for_key(driver, "look"), {"state": "locked"})
            at_start = monitor.mark()
            self.assertIn("org.freedesktop.Secret.Service", at_start)
            for trace in PROMPTING + ("member=Unlock",):
                self.assertNotIn(trace, at_start)
            self.assertEqual(remember_box(driver), [True, False, None])


if __name__ == "__main__":
    AUTOMATION_BINARY = os.path.abspath(sys.argv[1])
    repair_test.FIXTURES = session_test.FIXTURES = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
