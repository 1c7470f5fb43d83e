"""The page as a user sees it, in the real engine at the window's own size (1100 x 720): the
theme's values as each view computes them, the world views' columns with a long install path and
a long file name, top bars and buttons on one line, and the version badge's room.

Usage: layout_test.py <automation binary> <fixtures folder>
"""

import base64
import json
import os
import re
import struct
import sys
import unittest
import urllib.request
import zlib

import repair_test
import session_test
from dashboard_test import CLICK, PANEL
from desktop import WebDriver, wait_until
from repair_test import small_pack

sys.path.insert(0, os.path.join(repair_test.REPO, "tools"))
import sample_pack  # noqa: E402

AUTOMATION_BINARY = None
# Paths hold no space or hyphen: nothing in them is a place to break a line.
LONG_FOLDER = "DataFolderOfADesktopUserWithALongName"
LONG_FILE = "mods/QuenrikCompatibilityLayerForAshenForgeAndBriarHearthExpandedEditionBuild20261216.jar"
RATIO = 0.9 / 1.1

# Per view: selector -> expected computed values. Colours as the theme writes them; lengths and
# keywords as the engine computes them.
HOME = {
    ".home-actions button": {"background-color": "#091212b8", "border-top-color": "#ffd36e38",
                             "border-top-left-radius": "10px", "color": "#f7efe5"},
    ".home-feed-tabs button:not(.active)": {
        "border-top-color": "#ffd36e26", "color": "#d8cab2", "background-color": "#fff6df0f",
        "border-top-left-radius": "8px", "box-shadow": "none"},
    ".home-feed-tabs button.active": {"color": "#fff1c0", "background-color": "#ffd36e2e",
                                      "border-top-color": "#ffd36e26"},
    ".home-news-list .news-item": {"background-color": "#040a0b94", "border-top-color": "#ffd36e1f",
                                   "border-top-left-radius": "12px"},
    ".home-news-list .news-item h3": {"color": "#fff1c0"},
    ".home-news-list .news-item p": {"color": "#d8cab2"},
    ".home-news-list .link-button": {"background-color": "#f8c15c", "color": "#1f122b",
                                     "border-top-color": "rgba(255,211,110,.28)",
                                     "border-top-left-radius": "8px", "font-size": "13px",
                                     "box-shadow": "none"},
    ".worlds-panel": {"background-color": "#091011c7", "border-top-color": "rgba(255,211,110,.16)",
                      "border-top-left-radius": "18px", "padding-top": "22px"},
    ".home-news-panel": {"background-color": "#091011c7",
                         "border-top-color": "rgba(255,211,110,.16)",
                         "border-top-left-radius": "18px", "padding-top": "22px"},
    ".section-heading h2": {"font-size": "28px", "color": "#fff1c0"},
    ".section-heading > span": {"color": "#ffffff94"},
    ".home-hero": {"border-top-color": "rgba(255,211,110,.26)", "border-top-width": "2px",
                   "border-top-left-radius": "18px"},
    ".home-hero-copy h2": {"font-size": "56px", "color": "#fff1c0"},
    ".home-hero-actions button:not(.secondary)": {"background-color": "#f8c15c", "color": "#1f122b",
                                                  "border-top-left-radius": "12px"},
    ".home-hero-actions button.secondary": {"background-color": "#ffffff1f", "color": "#f7efe5",
                                            "border-top-color": "rgba(255,255,255,.18)"},
    ".home-avatar": {"width": "54px", "border-top-left-radius": "12px", "color": "#17201a",
                     "font-size": "24px"},
    ".home-brand-mark": {"width": "58px", "color": "#ffd36e"},
    ".world-card": {"border-top-color": "rgba(255,211,110,.18)", "border-top-width": "2px",
                    "border-top-left-radius": "16px"},
    ".world-card-title h3": {"font-size": "25px"},
    ".status.maintenance": {"color": "#ffe7a3"},
    ".status.unknown": {"color": "#dddddd"},
    ".home-dashboard .eyebrow": {"color": "#f8c15c", "font-size": "12px"},
    ".app-version-badge": {"color": "#ffd36e", "background-color": "#071014c7",
                           "border-top-color": "rgba(255,211,110,.34)", "font-size": "11px",
                           "position": "fixed", "top": "10px", "left": "10px", "z-index": "50"},
}

PACK_BOX = {"background-color": "#141814b8", "border-top-color": "rgba(110,92,61,.58)",
            "border-top-width": "2px", "border-top-left-radius": "10px"}
PACK = {
    "main.quenrik-page": {"color": "#fff6df"},
    ".quenrik-page .panel": {"background-color": "#1f231de0",
                             "border-top-color": "rgba(126,101,67,.74)", "border-top-width": "2px",
                             "border-top-left-radius": "12px"},
    ".quenrik-page .identity-box": PACK_BOX,
    ".quenrik-page .install-status": PACK_BOX,
    ".quenrik-page .music-now-playing": PACK_BOX,
    ".quenrik-page .patch-summary": PACK_BOX,
    ".quenrik-page .file-row": PACK_BOX,
    ".quenrik-page .patch-actions button:not(.secondary)": {
        "background-color": "#f0b94f", "border-top-left-radius": "8px",
        "box-shadow": "rgb(138, 90, 36) 0px 5px 0px 0px"},
    ".quenrik-page .topbar-actions button.secondary": {
        "background-color": "#4b5241e0", "border-top-color": "rgba(151,134,94,.62)",
        "border-top-width": "2px", "border-top-left-radius": "8px"},
    ".quenrik-page .topbar .eyebrow": {"color": "#ffd36e"},
    ".quenrik-page .topbar h1": {"color": "#fff1c0", "font-size": "44px"},
    ".quenrik-banner-copy": {"background-color": "#fff6dfe6", "color": "#372415"},
    ".quenrik-banner-copy .eyebrow": {"color": "#8a5a24"},
    ".install-status-heading strong": {"font-size": "24px"},
    ".install-count": {"font-size": "13px", "color": "#d7c9df"},
    ".progress-track": {"height": "10px", "background-color": "#ffffff17"},
    ".patch-counts span": {"font-size": "12px", "color": "#d7c9df", "background-color": "#ffffff14"},
    ".file-path": {"color": "#d7c9df"},
    ".music-control": {"border-top-color": "rgba(255,211,110,.18)", "border-top-left-radius": "10px",
                       "background-color": "#0810108a"},
    ".music-volume": {"color": "#d8cab2", "font-size": "12px"},
    ".music-volume > span": {"color": "#ffd36e"},
    ".music-now-playing strong": {"font-size": "18px", "color": "#f7efe5"},
    ".quenrik-page .music-toggle": {"background-color": "#4b5241e0"},
}

SEALED_BOX = {"background-color": "#0405088f", "border-top-color": "rgba(198,174,113,.14)",
              "border-top-width": "1px", "border-top-left-radius": "12px"}
SEALED_DISABLED = {"background-color": "#212228d1", "box-shadow": "none", "cursor": "default",
                   "opacity": "1"}
SECOND_WORLD = {
    "main.orvandel-page": {"color": "#eee6d6"},
    ".orvandel-page .topbar .eyebrow": {"color": "#c6ae71"},
    ".orvandel-page .topbar h1": {"color": "#f2dfad", "font-size": "44px"},
    ".orvandel-hero-copy h2": {"color": "#f2dfad"},
    ".orvandel-hero-copy p": {"color": "#cfc5b4"},
    ".orvandel-page .panel": {"background-color": "#0a0b0fd1",
                              "border-top-color": "rgba(198,174,113,.18)",
                              "border-top-width": "1px", "border-top-left-radius": "14px"},
    ".orvandel-page .identity-box": SEALED_BOX,
    ".orvandel-page .news-item": SEALED_BOX,
    ".orvandel-page .music-now-playing": SEALED_BOX,
    ".orvandel-page .link-button": {"color": "#090a0f", "background-color": "#c6ae71"},
    ".orvandel-page .topbar-actions button.secondary": {
        "background-color": "#16181ec7", "border-top-color": "rgba(198,174,113,.22)"},
    ".orvandel-page .music-toggle": {"background-color": "#16181ec7"},
    ".coming-soon-button": SEALED_DISABLED,
    ".orvandel-page .patch-actions button": SEALED_DISABLED,
    ".orvandel-sigil": {"width": "154px"},
}

# The computed values of the given properties of each selector's first element (null when the
# view has no such element).
STYLES = """
const out = {};
for (const [selector, props] of Object.entries(arguments[0])) {
  const e = document.querySelector(selector);
  out[selector] = e ? Object.fromEntries(props.map((p) => [p, getComputedStyle(e).getPropertyValue(p)])) : null;
}
return out;
"""

# The lines that each element's own text takes (text nodes only; an icon beside the text is on
# the same line when their vertical extents overlap).
LINES = """
const lines = (e) => {
  const rows = [];
  const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (!t.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(t);
    for (const r of range.getClientRects()) {
      if (r.width < 1) continue;
      if (!rows.some((row) => r.top < row.bottom - 2 && r.bottom > row.top + 2)) rows.push(r);
    }
  }
  return rows.length;
};
return [...document.querySelectorAll(arguments[0])].map((e) => [e.textContent.trim(), lines(e)]);
"""

# The top bar's children side by side: their vertical extents overlap.
ONE_ROW = """
const bar = document.querySelector(arguments[0]);
const rects = [...bar.children].map((c) => c.getBoundingClientRect());
return rects.every((r) => rects.every((s) => r.top < s.bottom && s.top < r.bottom));
"""

COLUMNS = """
const grid = document.querySelector(arguments[0]);
const [a, b] = [...grid.children].map((c) => c.getBoundingClientRect());
return {left: a.width, right: b.width, overflow: grid.scrollWidth - grid.clientWidth,
        page: document.documentElement.scrollWidth - document.documentElement.clientWidth};
"""

CUT = """
const e = document.querySelector(arguments[0]);
if (!e) return null;
return {text: e.textContent, title: e.title, cut: e.scrollWidth > e.clientWidth,
        inside: e.getBoundingClientRect().right <= e.closest('.panel').getBoundingClientRect().right};
"""


def rgba(text):
    """A CSS colour (#rgb, #rrggbb, #rrggbbaa, rgb(), rgba()) as (r, g, b, alpha)."""
    text = text.strip().replace(" ", "")
    if not re.fullmatch(r"#[0-9a-fA-F]{3,8}|rgba?\([0-9.,]+\)", text):
        return None
    if text.startswith("#"):
        h = text[1:]
        if len(h) == 3:
            h = "".join(c * 2 for c in h)
        alpha = int(h[6:8], 16) / 255 if len(h) == 8 else 1.0
        return tuple(int(h[i:i + 2], 16) for i in (0, 2, 4)) + (alpha,)
    parts = text[text.index("(") + 1:-1].split(",")
    alpha = float(parts[3]) if len(parts) == 4 else 1.0
    return tuple(int(float(p)) for p in parts[:3]) + (alpha,)


def same_value(expected, computed):
    if rgba(expected) is not None:
        got = rgba(computed)
        want = rgba(expected)
        return got is not None and all(abs(a - b) <= 1 for a, b in zip(got[:3], want[:3])) \
            and abs(got[3] - want[3]) <= 0.01
    return computed.strip() == expected


def png_rows(data):
    """Decodes an 8-bit RGB or RGBA PNG (as WebDriver screenshots are) into (width, rows of
    (r, g, b) tuples)."""
    pos, idat = 8, b""
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
        elif kind == b"IDAT":
            idat += chunk
    assert depth == 8 and colour in (2, 6), (depth, colour)
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        at += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[i:i + 3]) for i in range(0, stride, bpp)])
        prev = line
    return width, rows


@session_test.only_own_tests
class LayoutTest(session_test.SessionTest):

    def setUp(self):
        super().setUp()
        # A real user's data folder gives an install path of 75 characters and more.
        self.env["XDG_DATA_HOME"] = os.path.join(self.home, LONG_FOLDER, "share")
        self.install = os.path.join(self.env["XDG_DATA_HOME"], session_test.IDENTIFIER,
                                    "instances", "quenrik", "stable")
        self.assertGreaterEqual(len(self.install), 75)
        # The pack gains an archive with a long name, listed first so that it is fetched first.
        manifest = small_pack()
        size = 4096
        entry = {"path": LONG_FILE, "url": sample_pack.file_url(sample_pack.web_host(), LONG_FILE),
                 "sha256": sample_pack.digest_of(sample_pack.archive_chunks(LONG_FILE, size)),
                 "sizeBytes": size, "required": True}
        manifest["files"].insert(0, entry)
        with open(os.path.join(self.home, "served-manifest.json"), "w", encoding="utf-8") as f:
            json.dump(manifest, f)

    def control(self, entry):
        req = urllib.request.Request(f"http://127.0.0.1:{self.standin.info['http']}/__control",
                                     data=json.dumps(entry).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        urllib.request.urlopen(req, timeout=10).read()

    def assert_theme(self, driver, table, view):
        computed = driver.execute(STYLES, {s: list(p) for s, p in table.items()})
        wrong = []
        for selector, props in table.items():
            self.assertIsNotNone(computed[selector], f"{view}: nothing matches {selector}")
            for prop, want in props.items():
                got = computed[selector][prop]
                if not same_value(want, got):
                    wrong.append(f"{selector} {prop}: {got}, not {want}")
        self.assertEqual(wrong, [], f"{view}: computed styles that differ from the theme")

    def assert_one_line(self, driver, selector, view):
        lines = driver.execute(LINES, selector)
        self.assertTrue(lines, f"{view}: nothing matches {selector}")
        self.assertEqual([t for t, n in lines if n != 1], [],
                         f"{view}: texts of {selector} that take more than one line: {lines}")

    def assert_top_bar(self, driver, bar, view):
        self.assertTrue(driver.execute(ONE_ROW, bar), f"{view}: the top bar's parts are not in a row")
        self.assert_one_line(driver, f"{bar} h1", view)
        self.assert_one_line(driver, f"{bar} button", view)

    def assert_columns(self, driver, grid, view):
        c = driver.execute(COLUMNS, grid)
        self.assertAlmostEqual(c["left"] / c["right"], RATIO, delta=0.01, msg=f"{view}: {c}")
        self.assertLessEqual(c["overflow"], 0, f"{view}: {c}")
        self.assertLessEqual(c["page"], 0, f"{view}: the page scrolls sideways: {c}")

    def band(self, driver, badge):
        """The window's top 32 pixels, the version badge's room, as pixel rows, without the badge
        itself (the engine may draw its text a little differently once the page has scrolled)."""
        width, rows = png_rows(base64.b64decode(driver.request("GET", driver.s("/screenshot"))))
        left, top, right, bottom = (int(v) for v in badge)
        # The scrollbar at the right edge: its thumb moves with scrolling.
        return [row[:left - 1] + row[right + 2:width - 24] if top - 1 <= y <= bottom + 1
                else row[:width - 24] for y, row in enumerate(rows[:32])]

    def assert_badge_room(self, driver, view):
        room = driver.execute(
            "const b = document.querySelector('.app-version-badge').getBoundingClientRect();"
            "const m = document.querySelector('main.dashboard').firstElementChild"
            ".getBoundingClientRect();"
            "return {badge: [b.left, b.top, b.right, b.bottom], content: m.top};")
        badge = room["badge"]
        self.assertLessEqual(badge[3], room["content"], f"{view}: {room}")
        # Scrolled, the content passes under the band, not the badge: the band looks the same
        # at every position, as at the top (taken once two pictures in a row agree, as the view
        # has only just opened).
        top, previous = self.band(driver, badge), None
        for _ in range(20):
            if top == previous:
                break
            previous, top = top, self.band(driver, badge)
        height = driver.execute("return document.documentElement.scrollHeight - innerHeight")
        self.assertGreater(height, 100, f"{view}: the page does not scroll")
        for y in (60, height // 2, height):
            driver.execute("window.scrollTo(0, arguments[0])", y)
            # Tiles under a fixed background are painted again after a scroll, a busy machine
            # taking its time (two pictures in a row can agree before it has): the band must come
            # to look as at the top, and content that stays in it never does.
            worst = []

            def band_as_at_top():
                shot = self.band(driver, badge)
                worst.append(max(max(abs(a - b) for a, b in zip(p, q))
                                 for row, other in zip(shot, top) for p, q in zip(row, other)))
                return worst[-1] <= 3

            try:
                wait_until(band_as_at_top, session_test.SCREEN_WAIT, "the band")
            except TimeoutError:
                self.fail(f"{view}: scrolled to {y}, content shows in the version badge's band "
                          f"(differs by up to {worst[-1]} of 255 after {len(worst)} pictures)")
        driver.execute("window.scrollTo(0, 0)")

    def both_music_states(self, driver, bar, view):
        """Checks the top bar with the music on and off. Off always holds; on holds only while the
        engine can play, so it is checked when the toggle stays on."""
        label = "return document.querySelector('.music-toggle').textContent"
        seen = set()
        for _ in range(3):
            state = driver.execute(label)
            self.assert_top_bar(driver, bar, f"{view}, {state}")
            seen.add(state)
            if seen == {"Music On", "Music Off"}:
                break
            driver.execute("document.querySelector('.music-toggle').click()")
            wait_until(lambda: driver.execute("return !document.querySelector('.music-toggle')"
                                              ".disabled"), 10, "the music toggle")
        self.assertIn("Music Off", seen, view)

    def test_views_at_the_window_size(self):
        with WebDriver(AUTOMATION_BINARY, self.env) as driver:
            self.sign_in(driver)
            self.assertEqual(driver.execute("return [innerWidth, innerHeight]"), [1100, 720])
            wait_until(lambda: driver.execute(
                "return document.querySelectorAll('.home-news-list .news-item:not(.news-empty)')"
                ".length > 0 && !!document.querySelector('.app-version-badge')"), 20,
                "news and the version badge on the home view")

            # Home.
            self.assert_theme(driver, HOME, "home")
            self.assert_top_bar(driver, ".home-topbar", "home")
            self.assert_one_line(driver, ".home-feed-tabs button", "home")
            mark = driver.execute(
                "return [document.querySelector('.app-version-badge').getBoundingClientRect(),"
                " document.querySelector('.home-brand-mark').getBoundingClientRect()]"
                ".map((r) => [r.left, r.top, r.right, r.bottom])")
            badge, brand = mark
            self.assertTrue(badge[3] <= brand[1] or badge[2] <= brand[0],
                            f"the version badge {badge} covers the brand mark {brand}")
            self.assert_badge_room(driver, "home")

            # The pack view, while the long-named archive is on its way and after the install.
            self.assertTrue(driver.execute(CLICK, "main.home-dashboard", "Play Quenrik"))
            wait_until(lambda: driver.execute(PANEL) is not None, 10, "the pack view's panel")
            self.control({"route": "files", "stall_in_body": 6, "times": 1})
            wait_until(lambda: driver.execute(CLICK, ".modpack-panel", "Install / Repair Quenrik"),
                       15, "an enabled \"Install / Repair Quenrik\" button")
            wait_until(lambda: (driver.execute(CUT, ".install-current-file") or {}).get("text")
                       == LONG_FILE, 20, "the long-named archive as the current file")
            self.assert_columns(driver, ".quenrik-layout", "pack view, installing")
            for selector in (".install-current-file", ".install-detail-text"):
                cut = driver.execute(CUT, selector)
                self.assertTrue(cut["cut"] and cut["inside"], f"{selector}: {cut}")
                self.assertEqual(cut["title"], cut["text"], selector)
            self.assert_one_line(driver, ".install-status-detail > span", "pack view, installing")
            try:
                wait_until(lambda: (driver.execute(PANEL) or {}).get("ready"), 60, "the ready panel")
            except TimeoutError:
                self.fail(f"the panel never got ready; it shows {driver.execute(PANEL)!r}")
            self.assertEqual(driver.execute(PANEL)["installDir"], self.install)
            self.assert_columns(driver, ".quenrik-layout", "pack view, installed")
            self.assertEqual(driver.execute(
                "return [...document.querySelectorAll('.file-path')].map((e) =>"
                " e.getBoundingClientRect().right <= e.closest('.file-row')"
                ".getBoundingClientRect().right)"), [True] * 5, "file paths outside their rows")
            self.assert_theme(driver, PACK, "pack view")
            self.assert_one_line(driver, ".patch-actions button", "pack view")
            self.both_music_states(driver, ".topbar", "pack view")
            self.assert_badge_room(driver, "pack view")

            # The second world.
            self.assertTrue(driver.execute(CLICK, "main.quenrik-page", "Back"))
            wait_until(lambda: driver.execute(CLICK, "main.home-dashboard", "Orvandel"), 10,
                       "the home view's \"Orvandel\" button")
            wait_until(lambda: driver.execute("return !!document.querySelector('main.orvandel-page')"),
                       10, "the second world's view")
            self.assert_theme(driver, SECOND_WORLD, "second world")
            self.assert_columns(driver, ".veskor-online-layout", "second world")
            self.both_music_states(driver, ".orvandel-topbar", "second world")
            self.assert_badge_room(driver, "second world")


if __name__ == "__main__":
    AUTOMATION_BINARY = os.path.abspath(sys.argv[1])
    repair_test.FIXTURES = session_test.FIXTURES = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
