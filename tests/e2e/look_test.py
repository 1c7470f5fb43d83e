"""What a player sees in the real window, from its pixels: the page's scrollbars drawn in the
theme's colours and reaching every control in a small window, views that open at their top, and
world cards whose texts read against the pictures behind them.

Usage: look_test.py <automation binary> <fixtures folder>
"""

import base64
import os
import sys
import unittest

import layout_test
import repair_test
import session_test
from dashboard_test import CLICK
from desktop import WebDriver, wait_until
from layout_test import png_rows, rgba

AUTOMATION_BINARY = None
# How long a frame or a picture may take on a very busy machine.
SLOW = 120
# The dashboard's top 32 pixels are the version badge's band, painted over the page.
BAND = 32
# The back end's release check answers a newer version. It is answered in the page: this build
# carries no update signing key, so its own check refuses every release. The engine's handler
# object is kept on the window, or the replaced function could go with it.
OFFER_UPDATE = """
const handler = window.webkit.messageHandlers.pvl;
const post = handler.postMessage.bind(handler);
handler.postMessage = (text) => {
  if (JSON.parse(text).cmd !== 'plugin:updater|check') return post(text);
  return Promise.resolve(JSON.stringify({ok: {rid: 1, currentVersion: '0.1.4', version: '99.0.0',
                                              date: null, body: '', rawJson: {}}}));
};
window.lookTestHandler = handler;
"""

# Each text of the world cards: the rectangles its lines take, its colour, and whether it is a
# title (large text).
CARD_TEXTS = """
const out = [];
for (const card of document.querySelectorAll('.world-card')) {
  for (const selector of ['.eyebrow', 'h3', '.status', 'p']) {
    const e = card.querySelector(selector);
    const rects = [];
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(t);
      for (const r of range.getClientRects()) {
        if (r.width >= 1) rects.push([r.left, r.top, r.right, r.bottom]);
      }
    }
    out.push({card: card.className, selector, text: e.textContent, rects,
              colour: getComputedStyle(e).color, title: selector === 'h3'});
  }
}
return out;
"""

# The texts of the cards drawn in no colour: what is left in their boxes is what lies behind them.
HIDE_TEXTS = """
const style = document.createElement('style');
style.id = 'look-test-hidden-texts';
style.textContent = '.world-card-content, .world-card-content * {' +
    ' color: transparent !important; text-shadow: none !important; }';
document.head.append(style);
"""

BARS = """
const root = document.documentElement;
return {size: parseFloat(getComputedStyle(root).getPropertyValue('--scrollbar-size')),
        vertical: innerWidth - root.clientWidth, horizontal: innerHeight - root.clientHeight,
        width: root.scrollWidth, height: root.scrollHeight,
        clientWidth: root.clientWidth, clientHeight: root.clientHeight};
"""

# Scrolls the document so that the button with the given text stands in the middle of what
# shows, and tells whether it is then wholly in sight and the topmost thing at its centre.
REACH = """
const button = [...document.querySelectorAll('main.dashboard button')]
    .find((b) => b.textContent.trim() === arguments[0]);
if (!button) return null;
const root = document.documentElement;
const r = button.getBoundingClientRect();
window.scrollTo(scrollX + r.left + r.width / 2 - root.clientWidth / 2,
                scrollY + r.top + r.height / 2 - (root.clientHeight + arguments[1]) / 2);
const s = button.getBoundingClientRect();
const hit = document.elementFromPoint(s.left + s.width / 2, s.top + s.height / 2);
return {inside: s.left >= 0 && s.right <= root.clientWidth && s.top >= arguments[1]
                && s.bottom <= root.clientHeight,
        topmost: !!hit && button.contains(hit), rect: [s.left, s.top, s.right, s.bottom]};
"""


def luminance(rgb):
    """WCAG relative luminance of an sRGB colour."""
    def channel(c):
        c = c / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb[:3])
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast(a, b):
    la, lb = luminance(a), luminance(b)
    return (max(la, lb) + 0.05) / (min(la, lb) + 0.05)


def blend(colour, under):
    """A colour with opacity, as drawn over an opaque pixel."""
    alpha = colour[3]
    return tuple(round(c * alpha + u * (1 - alpha)) for c, u in zip(colour[:3], under))


# Answers once the page's last change is on the screen: the engine asks for the next frame only
# when the one before has been drawn and composited.
PAINTED = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 0)));
"""


def screenshot(driver):
    """The window's picture once the engine has drawn what the page shows: taken after a new
    frame, and again until two pictures in a row are alike (tiles under fixed backgrounds are
    painted again after a scroll, a busy machine taking its time)."""
    previous, shot = None, None
    for _ in range(30):
        driver.request("POST", driver.s("/execute/async"), {"script": PAINTED, "args": []},
                       timeout=SLOW)
        previous, shot = shot, driver.request("GET", driver.s("/screenshot"), timeout=SLOW)
        if shot == previous:
            break
    return png_rows(base64.b64decode(shot))


def worst_contrast(rows, rects, colour):
    """The lowest contrast of the text colour against any pixel in the text's rectangles."""
    worst = None
    for left, top, right, bottom in rects:
        for y in range(max(0, int(top)), min(len(rows), int(bottom + 0.999))):
            row = rows[y]
            for x in range(max(0, int(left)), min(len(row), int(right + 0.999))):
                c = contrast(blend(colour, row[x]), row[x])
                worst = c if worst is None else min(worst, c)
    return worst


def runs(pixels, test):
    """(start, end) of each stretch of pixels that pass the test."""
    found, start = [], None
    for i, p in enumerate(pixels + [None]):
        if p is not None and test(p):
            start = i if start is None else start
        elif start is not None:
            found.append((start, i))
            start = None
    return found


def warm(p):
    """The thumb's gold over the dark track: clearly warm and lighter than the track."""
    return p[0] >= 60 and p[0] - p[2] >= 25


@session_test.only_own_tests
class LookTest(session_test.SessionTest):
    def sign_in(self, driver):
        wait_until(lambda: session_test.screen(driver) == "sign-in", SLOW, "the sign-in screen")
        super().sign_in(driver)

    def resize(self, driver, width, height):
        driver.request("POST", driver.s("/window/rect"), {"width": width, "height": height},
                       timeout=SLOW)
        wait_until(lambda: driver.execute("return [innerWidth, innerHeight]") == [width, height],
                   SLOW, f"a window of {width} x {height}")

    def open_view(self, driver, within, label, main):
        self.assertTrue(driver.execute(CLICK, within, label), f"no enabled {label!r} in {within}")
        wait_until(lambda: driver.execute("return !!document.querySelector(arguments[0])", main),
                   SLOW, main)

    def assert_thumb(self, pixels, at_start, what):
        thumbs = runs(pixels, warm)
        self.assertEqual(len(thumbs), 1, f"{what}: one thumb expected, found {thumbs}")
        start, end = thumbs[0]
        self.assertGreaterEqual(end - start, 30, f"{what}: thumb {thumbs[0]}")
        # Beside the thumb (none when there is hardly anything to scroll) the page's ground.
        track = [p for i, p in enumerate(pixels) if i < start - 4 or i >= end + 4]
        self.assertTrue(all(max(abs(a - b) for a, b in zip(p, (7, 16, 20))) <= 12 for p in track),
                        f"{what}: the track is not the page's ground")
        if at_start:
            self.assertLessEqual(start, 8, f"{what}: scrolled to the start, thumb {thumbs[0]}")
        else:
            self.assertGreaterEqual(end, len(pixels) - 8, f"{what}: scrolled to the end, thumb "
                                                          f"{thumbs[0]} of {len(pixels)}")

    def test_scrollbars_are_drawn_and_reach_every_control(self):
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            driver.request("POST", driver.s("/timeouts"), {"script": SLOW * 1000})
            wait_until(lambda: session_test.screen(driver) == "sign-in", SLOW, "the sign-in screen")
            driver.execute(OFFER_UPDATE)
            self.sign_in(driver)
            wait_until(lambda: driver.execute(
                "return !!document.querySelector('.launcher-update-available')"), 20,
                "the update banner offering an update")

            # At the window's size: a classic vertical bar beside the page, none sideways.
            bars = driver.execute(BARS)
            self.assertGreater(bars["vertical"], 0, f"no scrollbar beside the page: {bars}")
            self.assertEqual((bars["vertical"], bars["horizontal"]), (bars["size"], 0), bars)
            self.assertLessEqual(bars["width"], bars["clientWidth"], bars)
            middle = int(bars["clientWidth"] + bars["size"] / 2)
            for scrolled, to in ((False, "0"), (True, "document.documentElement.scrollHeight")):
                driver.execute(f"window.scrollTo(0, {to})")
                width, rows = screenshot(driver)
                self.assertEqual(width, 1100)
                self.assert_thumb([row[middle] for row in rows], not scrolled,
                                  f"vertical bar, scrolled {'down' if scrolled else 'up'}")

            # Below 900 x 620 the page keeps its size and scrolls both ways to every control.
            for width, height in ((899, 619), (640, 400), (400, 300)):
                self.resize(driver, width, height)
                bars = driver.execute(BARS)
                self.assertEqual((bars["vertical"], bars["horizontal"]),
                                 (bars["size"], bars["size"]), f"{width} x {height}: {bars}")
                self.assertGreaterEqual(bars["width"], 900 - bars["size"], bars)
                self.assertGreaterEqual(bars["height"], 620, bars)
                views = (("main.home-dashboard", None, None),
                         ("main.quenrik-page", ".home-hero", "Play Quenrik"),
                         ("main.orvandel-page", ".orvandel-world-card", "View Orvandel"))
                for main, within, label in views:
                    if within:
                        self.open_view(driver, within, label, main)
                    for control in ("Log out", "Install Update"):
                        reach = driver.execute(REACH, control, BAND)
                        self.assertIsNotNone(reach, f"{main}: no {control!r}")
                        self.assertTrue(reach["inside"] and reach["topmost"],
                                        f"{width} x {height}, {main}: {control!r} {reach}")
                    if within:
                        self.open_view(driver, main, "Back", "main.home-dashboard")
                driver.execute("window.scrollTo(document.documentElement.scrollWidth, 0)")
                _, rows = screenshot(driver)
                bottom = rows[height - int(bars["size"] / 2) - 1][:bars["clientWidth"]]
                self.assert_thumb(bottom, False, f"{width} x {height}, bar sideways")

    def test_each_view_opens_at_its_top(self):
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            driver.request("POST", driver.s("/timeouts"), {"script": SLOW * 1000})
            self.sign_in(driver)
            wait_until(lambda: driver.execute(
                "return document.querySelectorAll('.home-news-list .news-item:not(.news-empty)')"
                ".length > 0"), 20, "news on the home view")
            in_sight = ("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                        "return r.top >= 0 && r.bottom <= innerHeight;")
            steps = (
                (".home-topbar", ".quenrik-world-card", "Play Quenrik", "main.quenrik-page", ".topbar"),
                (".topbar", "main.quenrik-page .topbar", "Back", "main.home-dashboard", ".home-topbar"),
                (".home-topbar", ".orvandel-world-card", "View Orvandel", "main.orvandel-page",
                 ".orvandel-topbar"),
                (".topbar", "main.orvandel-page .topbar", "Back", "main.home-dashboard",
                 ".home-topbar"),
            )
            for bar, within, label, main, new_bar in steps:
                driver.execute("window.scrollTo(0, document.documentElement.scrollHeight)")
                self.assertFalse(driver.execute(in_sight, bar), f"scrolled down before {label!r}")
                self.open_view(driver, within, label, main)
                self.assertEqual(driver.execute("return [scrollX, scrollY]"), [0, 0],
                                 f"{main} after {label!r}")
                self.assertTrue(driver.execute(in_sight, new_bar), f"{main} after {label!r}")

    def test_world_card_texts_read_against_their_pictures(self):
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            driver.request("POST", driver.s("/timeouts"), {"script": SLOW * 1000})
            self.sign_in(driver)
            low = []
            for width, height in ((1100, 720), (900, 620), (1920, 1080)):
                self.resize(driver, width, height)
                driver.execute("document.querySelector('.world-grid')"
                               ".scrollIntoView({block: 'center'})")
                texts = driver.execute(CARD_TEXTS)
                self.assertEqual(len(texts), 8)
                for t in texts:
                    self.assertTrue(t["rects"], t)
                    self.assertTrue(all(r[1] >= BAND and r[3] <= height for r in t["rects"]),
                                    f"{width} x {height}: {t['text']!r} is not wholly in sight")
                driver.execute(HIDE_TEXTS)
                _, rows = screenshot(driver)
                driver.execute("document.getElementById('look-test-hidden-texts').remove()")
                for t in texts:
                    least = 3.0 if t["title"] else 4.5
                    found = worst_contrast(rows, t["rects"], rgba(t["colour"]))
                    if found < least:
                        low.append(f"{width} x {height}, {t['card']} {t['selector']} "
                                   f"{t['text']!r}: {found:.2f}:1, under {least}:1")
            self.assertEqual(low, [], "card texts that do not stand out from the picture")


if __name__ == "__main__":
    AUTOMATION_BINARY = os.path.abspath(sys.argv[1])
    repair_test.FIXTURES = session_test.FIXTURES = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
