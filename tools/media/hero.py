#!/usr/bin/env python3
"""Writes the hero landscape as SVG on standard output: a warm night over layered mountains.

Everything random comes from a fixed-seed generator of our own, so the picture is the same on
every machine and Python version.
"""
import math
import sys

W, H = 1672, 941


class Rand:
    """A small linear congruential generator; its sequence never changes."""

    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def next(self):
        self.state = (self.state * 1664525 + 1013904223) & 0xFFFFFFFF
        return self.state / 4294967296.0

    def uniform(self, lo, hi):
        return lo + (hi - lo) * self.next()


def ridge(rand, base, rough, count, peaks=()):
    """A mountain skyline by midpoint displacement, with optional forced peaks (x, height)."""
    pts = [base + rand.uniform(-rough, rough) * 0.3 for _ in range(2)]
    amp = rough
    while len(pts) < count:
        nxt = []
        for a, b in zip(pts, pts[1:]):
            nxt += [a, (a + b) / 2 + rand.uniform(-amp, amp)]
        nxt.append(pts[-1])
        pts = nxt
        amp *= 0.6
    xs = [i * W / (len(pts) - 1) for i in range(len(pts))]
    ys = []
    for x, y in zip(xs, pts):
        for px, ph, pw in peaks:
            d = (x - px) / pw
            y -= ph * math.exp(-d * d)
        ys.append(y)
    return list(zip(xs, ys))


def polygon(points, fill, extra=""):
    d = " ".join(f"{x:.1f},{y:.1f}" for x, y in points)
    return f'<polygon points="{d} {W},{H} 0,{H}" fill="{fill}"{extra}/>'


def pine(x, base, height, colour):
    """A layered conifer silhouette."""
    parts = []
    width = height * 0.34
    for i in range(4):
        top = base - height + i * height * 0.2
        bottom = top + height * 0.42
        half = width * (0.45 + 0.18 * i)
        parts.append(f"{x:.1f},{top:.1f} {x + half:.1f},{bottom:.1f} {x - half:.1f},{bottom:.1f}")
    out = [f'<polygon points="{p}" fill="{colour}"/>' for p in parts]
    out.append(
        f'<rect x="{x - height * 0.025:.1f}" y="{base - height * 0.2:.1f}" width="{height * 0.05:.1f}" '
        f'height="{height * 0.22:.1f}" fill="{colour}"/>'
    )
    return "".join(out)


def keep(x, base, colour, window):
    """A small hill fort: a keep, two towers with spires and a few lit windows."""
    s = []

    def rect(rx, ry, rw, rh, c=colour):
        s.append(f'<rect x="{rx:.1f}" y="{ry:.1f}" width="{rw:.1f}" height="{rh:.1f}" fill="{c}"/>')

    def spire(cx, top, half, height):
        s.append(f'<polygon points="{cx - half:.1f},{top:.1f} {cx + half:.1f},{top:.1f} {cx:.1f},{top - height:.1f}" fill="{colour}"/>')

    # Walls and towers reach well below the crest so they sit in the slope rather than on it.
    rect(x - 70, base - 46, 140, 110)
    for i in range(7):
        rect(x - 70 + i * 21, base - 54, 11, 9)
    rect(x - 20, base - 104, 40, 60)
    spire(x, base - 104, 26, 52)
    rect(x - 86, base - 80, 26, 144)
    spire(x - 73, base - 80, 18, 38)
    rect(x + 60, base - 72, 24, 136)
    spire(x + 72, base - 72, 17, 34)
    for wx, wy in ((x - 5, base - 90), (x - 77, base - 64), (x + 68, base - 58), (x - 38, base - 30), (x + 26, base - 30)):
        rect(wx, wy, 6, 10, window)
    return "".join(s)


def main():
    rand = Rand(0x5EC0)
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}">',
        "<defs>",
        '<linearGradient id="sky" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#03070f"/><stop offset="0.28" stop-color="#0a1424"/>'
        '<stop offset="0.48" stop-color="#1d1a30"/><stop offset="0.6" stop-color="#4a2a33"/>'
        '<stop offset="0.7" stop-color="#8a4a2c"/><stop offset="0.78" stop-color="#b8692e"/>'
        '<stop offset="1" stop-color="#3a2018"/></linearGradient>',
        '<radialGradient id="glow" cx="1060" cy="600" r="720" gradientUnits="userSpaceOnUse">'
        '<stop offset="0" stop-color="#ffc873" stop-opacity="0.75"/>'
        '<stop offset="0.25" stop-color="#f0903e" stop-opacity="0.38"/>'
        '<stop offset="0.6" stop-color="#7a3a4a" stop-opacity="0.12"/>'
        '<stop offset="1" stop-color="#000" stop-opacity="0"/></radialGradient>',
        '<radialGradient id="moonhalo" cx="1060" cy="430" r="230" gradientUnits="userSpaceOnUse">'
        '<stop offset="0" stop-color="#fff0c8" stop-opacity="0.55"/>'
        '<stop offset="0.35" stop-color="#ffd9a0" stop-opacity="0.16"/>'
        '<stop offset="1" stop-color="#ffd9a0" stop-opacity="0"/></radialGradient>',
        '<radialGradient id="moon" cx="1040" cy="412" r="92" gradientUnits="userSpaceOnUse">'
        '<stop offset="0" stop-color="#fff6dc"/><stop offset="0.8" stop-color="#ffe2a6"/>'
        '<stop offset="1" stop-color="#f4c27a"/></radialGradient>',
        '<linearGradient id="haze" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#f39a4e" stop-opacity="0"/>'
        '<stop offset="0.6" stop-color="#f39a4e" stop-opacity="0.22"/>'
        '<stop offset="1" stop-color="#f39a4e" stop-opacity="0"/></linearGradient>',
        '<linearGradient id="lake" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#c67a3c"/><stop offset="0.3" stop-color="#4a2a2a"/>'
        '<stop offset="1" stop-color="#120f14"/></linearGradient>',
        '<filter id="soft" x="-20%" y="-50%" width="140%" height="200%"><feGaussianBlur stdDeviation="14"/></filter>',
        '<filter id="blur2" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur stdDeviation="2.2"/></filter>',
        "</defs>",
        f'<rect width="{W}" height="{H}" fill="url(#sky)"/>',
        f'<rect width="{W}" height="{H}" fill="url(#glow)"/>',
    ]

    # Stars, thinning towards the horizon and the moon.
    stars = []
    for _ in range(420):
        x = rand.uniform(0, W)
        y = rand.uniform(0, 560) * rand.next() ** 0.35
        r = 0.5 + 1.3 * rand.next() ** 3
        near_moon = math.hypot(x - 1060, y - 430) < 260
        fade = max(0.0, 1 - y / 560)
        o = (0.25 + 0.7 * rand.next()) * fade * (0.25 if near_moon else 1)
        if o < 0.04:
            continue
        colour = "#fff4dc" if rand.next() < 0.7 else "#cfe0ff"
        stars.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r:.2f}" fill="{colour}" opacity="{o:.2f}"/>')
    out += stars
    for x, y in ((420, 120), (760, 70), (1420, 160), (230, 300)):
        out.append(
            f'<g opacity="0.8" stroke="#fff1cf" stroke-width="1" filter="url(#blur2)">'
            f'<line x1="{x - 9}" y1="{y}" x2="{x + 9}" y2="{y}"/><line x1="{x}" y1="{y - 9}" x2="{x}" y2="{y + 9}"/></g>'
            f'<circle cx="{x}" cy="{y}" r="1.8" fill="#fffaf0"/>'
        )

    # The moon low over the peaks, inside its halo.
    out.append('<circle cx="1060" cy="430" r="230" fill="url(#moonhalo)"/>')
    out.append('<circle cx="1060" cy="430" r="62" fill="url(#moon)"/>')
    for cx, cy, r, o in ((1042, 414, 11, 0.12), (1078, 448, 8, 0.1), (1068, 406, 5, 0.1), (1036, 452, 6, 0.08)):
        out.append(f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="#c8925a" opacity="{o}"/>')

    # Long thin clouds lit from below.
    for cx, cy, rx, ry, colour, o in (
        (560, 330, 420, 14, "#8a4e5a", 0.35),
        (1280, 360, 380, 12, "#c97a52", 0.3),
        (900, 250, 300, 9, "#5a4668", 0.3),
        (300, 420, 360, 16, "#a45a48", 0.28),
        (1500, 470, 300, 12, "#e08a50", 0.25),
    ):
        out.append(f'<ellipse cx="{cx}" cy="{cy}" rx="{rx}" ry="{ry}" fill="{colour}" opacity="{o}" filter="url(#soft)"/>')

    # Mountain layers, far to near; the haze between them carries the glow forward.
    layers = [
        (540, 90, [(1180, 120, 90), (560, 70, 120)], "#5a3a44", "#3a2634"),
        (600, 90, [(300, 90, 110), (1450, 80, 100)], "#3b2631", "#241a26"),
        (650, 80, [(720, 60, 140), (1560, 40, 120)], "#241a24", "#16121b"),
    ]
    for i, (base, rough, peaks, top, bottom) in enumerate(layers):
        gid = f"m{i}"
        out.append(
            f'<linearGradient id="{gid}" x1="0" y1="0" x2="0" y2="1">'
            f'<stop offset="0" stop-color="{top}"/><stop offset="1" stop-color="{bottom}"/></linearGradient>'
        )
        out.append(polygon(ridge(rand, base, rough, 260, peaks), f"url(#{gid})"))
        out.append(f'<rect x="0" y="{base - 80}" width="{W}" height="140" fill="url(#haze)"/>')

    # The lake in the valley, with the moon's path on it.
    out.append(f'<rect x="0" y="672" width="{W}" height="190" fill="url(#lake)"/>')
    for k in range(16):
        y = 680 + k * 5
        half = 70 - k * 3.5 + rand.uniform(-8, 8)
        out.append(
            f'<rect x="{1060 - half:.1f}" y="{y}" width="{2 * half:.1f}" height="1.6" fill="#ffe0a0" opacity="{0.55 - k * 0.03:.2f}"/>'
        )

    # The near ridge with its fort, then the dark foreground with pines.
    near = ridge(rand, 790, 40, 260, [(1290, 130, 130), (260, 110, 200), (1000, -40, 260)])
    out.append(
        '<linearGradient id="near" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#15111a"/><stop offset="1" stop-color="#0a0a0f"/></linearGradient>'
    )
    out.append(polygon(near, "url(#near)"))
    crest = min(near, key=lambda p: abs(p[0] - 1290))[1]
    # The rock the fort stands on, so its walls rise out of the slope.
    mound = f"{1290 - 200},{crest + 150} {1290 - 98},{crest + 8} {1290 + 94},{crest + 8} {1290 + 180},{crest + 150}"
    out.append(f'<polygon points="{mound}" fill="#15111a"/>')
    out.append(keep(1290, crest + 6, "#15111a", "#ffc35a"))
    for wx, wy in ((1285, crest - 84), (1217, crest - 58), (1358, crest - 52)):
        out.append(f'<circle cx="{wx + 3}" cy="{wy + 5}" r="9" fill="#ffb347" opacity="0.35" filter="url(#blur2)"/>')

    fore = ridge(rand, 880, 30, 260, [(90, 110, 200), (1620, 130, 180)])
    out.append(polygon(fore, "#07080b"))
    trees = []
    for x in list(range(-10, 420, 26)) + list(range(1330, 1700, 24)):
        x += rand.uniform(-8, 8)
        ground = min(fore, key=lambda p: abs(p[0] - x))[1]
        edge = min(abs(x - 200), abs(x - 1520)) / 400
        height = rand.uniform(90, 170) * (1.2 - min(edge, 0.6))
        trees.append(pine(x, ground + 6, height, "#060709"))
    out += trees

    # Embers drifting up from the valley.
    for _ in range(46):
        x = rand.uniform(380, 1500)
        y = rand.uniform(560, 900)
        r = rand.uniform(1.0, 2.6)
        o = rand.uniform(0.35, 0.9)
        out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r * 2.4:.1f}" fill="#ff9f40" opacity="{o * 0.35:.2f}" filter="url(#blur2)"/>')
        out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="{r:.1f}" fill="#ffd27a" opacity="{o:.2f}"/>')

    out.append("</svg>")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
