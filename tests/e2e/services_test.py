"""The shell's built-in services in the real window: the access rules on the page's calls,
answers from GTK, events between pages and listeners, the URL opener and its scope, the key-value
store, and the two link-click scripts.

Usage: services_test.py <automation binary>
"""

import json
import os
import sys
import unittest

from desktop import (PAGE_INVOKE, DesktopTestCase, WebDriver, recording_xdg_open, wait_until,
                     wrap_post_message)

AUTOMATION_BINARY = None
IDENTIFIER = "example.veskor.launcher"

# Records what the page's bridge sends, and cancels every click after the shell's own listeners
# have seen it, so that no link navigates the page away.
SPY = wrap_post_message("(text, post) => { window.__sent.push(JSON.parse(text)); return post(text); }") + """
window.__sent = [];
window.__prevented = [];
window.addEventListener('click', (e) => { window.__prevented.push(e.defaultPrevented); e.preventDefault(); });
"""

CLICK = """
const [href, target, init, inner] = arguments;
const link = document.createElement('a');
link.href = href;
if (target) link.target = target;
link.textContent = 'outside';
const span = document.createElement('span');
span.textContent = ' link';
link.appendChild(span);
document.body.appendChild(link);
window.__sent = [];
window.__prevented = [];
(inner ? span : link).dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, composed: true}, init)));
link.remove();
return [window.__sent, window.__prevented];
"""


class ServicesTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.opened = recording_xdg_open(self.home, self.env)

    def opened_lines(self):
        if not os.path.exists(self.opened):
            return []
        with open(self.opened) as f:
            return f.read().splitlines()

    def start(self):
        driver = WebDriver(AUTOMATION_BINARY, self.env).__enter__()
        self.addCleanup(driver.__exit__, None, None, None)
        wait_until(lambda: driver.execute(
            "return document.getElementById('root').children.length > 0"), 20, "the page")
        return driver

    def test_calls_are_admitted_by_the_rules_and_answered_from_the_window(self):
        driver = self.start()
        data = os.path.join(self.env["XDG_DATA_HOME"], IDENTIFIER)
        cases = [
            ("plugin:window|title", {}, {"ok": "Play Veskor Launcher"}),
            ("plugin:window|set_title", {"title": "x"},
             {"err": "Command plugin:window|set_title not allowed by ACL"}),
            ("plugin:app|version", {}, {"ok": "0.1.4"}),
            ("plugin:app|app_hide", {}, {"err": "Command plugin:app|app_hide not allowed by ACL"}),
            ("plugin:app|name", {}, {"ok": "Play Veskor Launcher"}),
            ("plugin:app|identifier", {}, {"ok": IDENTIFIER}),
            ("plugin:app|bundle_type", {}, {"ok": "deb"}),
            ("plugin:window|inner_size", {}, {"ok": {"width": 1100, "height": 720}}),
            ("plugin:window|is_resizable", {}, {"ok": True}),
            ("plugin:window|is_decorated", {}, {"ok": True}),
            ("plugin:window|is_maximized", {}, {"ok": False}),
            ("plugin:window|get_all_windows", {}, {"ok": ["main"]}),
            ("plugin:window|title", {"label": "other"}, {"err": "There is no window labelled other."}),
            ("plugin:webview|webview_size", {}, {"ok": {"width": 1100, "height": 720}}),
            ("plugin:webview|get_all_webviews", {}, {"ok": [{"label": "main", "windowLabel": "main"}]}),
            ("plugin:path|resolve_directory", {"directory": "appData", "path": "a.json"},
             {"ok": os.path.join(data, "a.json")}),
            ("plugin:menu|new", {}, {"err": "The operation plugin:menu|new is not available on this desktop."}),
            ("plugin:updater|check", {"timeout": 8000},
             {"err": "Launcher updates cannot be verified: this build has no update signing key."}),
            ("plugin:nothing|here", {}, {"err": "Command plugin:nothing|here not allowed by ACL"}),
            # The program's own commands are not the rules' business.
            ("launch_placeholder", {"gameId": "quenrik"}, {"ok": "Launch flow placeholder for quenrik"}),
        ]
        for cmd, args, expected in cases:
            self.assertEqual(driver.invoke(cmd, args), expected, cmd)

        monitors = driver.invoke("plugin:window|available_monitors")["ok"]
        self.assertEqual([m["size"] for m in monitors], [{"width": 1600, "height": 1000}])

        # The store writes its file under the data folder on save, and only then.
        rid = driver.invoke("plugin:store|load", {"path": "settings.json"})["ok"]
        self.assertEqual(driver.invoke("plugin:store|set", {"rid": rid, "key": "volume", "value": 3}),
                         {"ok": None})
        self.assertFalse(os.path.exists(os.path.join(data, "settings.json")))
        self.assertEqual(driver.invoke("plugin:store|save", {"rid": rid}), {"ok": None})
        with open(os.path.join(data, "settings.json")) as f:
            self.assertEqual(json.load(f), {"volume": 3})

    def test_events_reach_the_listeners_their_target_names(self):
        driver = self.start()
        heard = driver.execute_async(PAGE_INVOKE + """
            const done = arguments[0];
            const heard = [];
            const invoke = pvlInvoke;
            const handler = (who) => window.__PVL_IPC__.register((m) => heard.push([who, m]), false);
            (async () => {
                await invoke('plugin:event|listen', {event: 'ping', target: {kind: 'Any'}, handler: handler('any')});
                await invoke('plugin:event|listen',
                             {event: 'ping', target: {kind: 'Window', label: 'main'}, handler: handler('main')});
                await invoke('plugin:event|emit', {event: 'ping', payload: {n: 1}});
                await invoke('plugin:event|emit_to', {target: {kind: 'Window', label: 'other'}, event: 'ping', payload: 2});
                await invoke('plugin:event|emit_to', {target: {kind: 'AnyLabel', label: 'main'}, event: 'ping', payload: 3});
                // Each emit's events come before its answer.
                done(heard.map(([who, m]) => [who, m.event, m.payload]));
            })().catch((e) => done(String(e)));
        """)
        self.assertEqual(heard, [["any", "ping", {"n": 1}], ["main", "ping", {"n": 1}],
                                 ["any", "ping", 2], ["any", "ping", 3], ["main", "ping", 3]])

    def test_opener_keeps_to_its_scope(self):
        driver = self.start()
        item = os.path.join(self.home, "runtime")
        cases = [
            ("plugin:opener|open_url", {"url": "https://www.veskor.example/news"}, {"ok": None}),
            ("plugin:opener|open_url", {"url": "mailto:support@veskor.example"}, {"ok": None}),
            ("plugin:opener|open_url", {"url": "tel:+4912345"}, {"ok": None}),
            ("plugin:opener|open_url", {"url": "file:///etc/passwd"},
             {"err": "Not allowed to open url file:///etc/passwd"}),
            ("plugin:opener|open_url", {"url": "https://www.veskor.example/", "with": "some-browser"},
             {"err": "Not allowed to open url https://www.veskor.example/ with some-browser"}),
            ("plugin:opener|reveal_item_in_dir", {"path": item}, {"ok": None}),
            ("plugin:shell|open", {"path": "file:///etc/passwd"},
             {"err": "Not allowed to open path file:///etc/passwd"}),
        ]
        for cmd, args, expected in cases:
            self.assertEqual(driver.invoke(cmd, args), expected, args)
        self.assertEqual(self.opened_lines(), ["https://www.veskor.example/news",
                                               "mailto:support@veskor.example", "tel:+4912345",
                                               self.home])

    def test_link_clicks_go_to_the_service_their_target_and_keys_choose(self):
        driver = self.start()
        driver.execute(SPY)
        url = "https://www.veskor.example/news"
        shell_open = [{"cmd": "plugin:shell|open", "args": {"path": url}}]
        opener = [{"cmd": "plugin:opener|open_url", "args": {"url": url}}]
        cases = [
            # href, target, event, click the link's inner element, expected calls
            ("_blank, plain click", url, "_blank", {}, False, shell_open),
            ("_blank, on an element inside the link", url, "_blank", {}, True, shell_open),
            ("_blank, Alt held", url, "_blank", {"altKey": True}, False, shell_open),
            ("_blank, Ctrl held", url, "_blank", {"ctrlKey": True}, False, shell_open),
            ("no target, Ctrl held", url, "", {"ctrlKey": True}, False, opener),
            ("no target, Shift held", url, "", {"shiftKey": True}, True, opener),
            ("no target, plain click", url, "", {}, False, []),
            ("no target, Alt and Ctrl held", url, "", {"altKey": True, "ctrlKey": True}, False, []),
            ("no target, Meta and Ctrl held", url, "", {"metaKey": True, "ctrlKey": True}, False, []),
            ("no target, Ctrl held, middle button", url, "", {"ctrlKey": True, "button": 1}, False, []),
            ("_blank, file address", "file:///etc/passwd", "_blank", {}, False, []),
            ("no target, Ctrl held, own page", "pvl://localhost/index.html", "", {"ctrlKey": True}, False, []),
        ]
        for name, href, target, init, inner, expected in cases:
            sent, prevented = driver.execute(CLICK, href, target, init, inner)
            self.assertEqual(sent, expected, name)
            # The click is cancelled exactly when one of the services took it.
            self.assertEqual(prevented, [bool(expected)], name)
        taken = sum(1 for case in cases if case[-1])
        wait_until(lambda: len(self.opened_lines()) == taken, 20, "the desktop opener")
        self.assertEqual(self.opened_lines(), [url] * taken)


if __name__ == "__main__":
    AUTOMATION_BINARY = os.path.abspath(sys.argv[1])
    unittest.main(argv=sys.argv[:1], verbosity=2)
