"""Reads what a running program shows through the desktop's accessibility bus (AT-SPI), as a
screen reader would: one JSON list on standard output with every element of the program's window
that has a name or text, with its role and its place on the screen.

The release program allows no automation; this is how a test reads its page from outside.

Usage: page_reader.py <process id>   (the environment names the session bus)
"""

import json
import sys
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

# The interface getters this reader uses are deprecated in newer versions of the bindings.
warnings.simplefilter("ignore", DeprecationWarning)


# What the page says of live regions; an element that is one is listed even while it is empty.
LIVE_ATTRIBUTES = ("live", "container-live", "atomic", "container-atomic")


def text_of(acc):
    text = ""
    if acc.get_text_iface() is not None:
        text = Atspi.Text.get_text(acc, 0, Atspi.Text.get_character_count(acc))
    return text.replace("\ufffc", "").strip()


def live_attributes(acc):
    attributes = acc.get_attributes() or {}
    return {k: attributes[k] for k in LIVE_ATTRIBUTES if k in attributes}


def element(acc):
    role = acc.get_role_name()
    name = acc.get_name() or ""
    text = text_of(acc)
    live = live_attributes(acc)
    if "live" in live:
        text = whole_text(acc)
    elif not name and not text:
        return None
    box = None
    if acc.get_component_iface() is not None:
        r = Atspi.Component.get_extents(acc, Atspi.CoordType.SCREEN)
        box = [r.x, r.y, r.width, r.height]
    states = acc.get_state_set()
    return {"role": role, "name": name, "text": text, "box": box, "live": live,
            "showing": states.contains(Atspi.StateType.SHOWING)}


def walk(acc, out, depth=0):
    if depth > 60:
        return
    try:
        found = element(acc)
        count = acc.get_child_count()
    except gi.repository.GLib.Error:
        return  # the element went away while we looked
    if found:
        out.append(found)
    for i in range(count):
        try:
            child = acc.get_child_at_index(i)
        except gi.repository.GLib.Error:
            continue
        if child is not None:
            walk(child, out, depth + 1)


def whole_text(acc, depth=0):
    """The text of acc and everything inside it, as one line."""
    parts = [text_of(acc)]
    if depth < 20:
        for i in range(acc.get_child_count()):
            child = acc.get_child_at_index(i)
            if child is not None:
                parts.append(whole_text(child, depth + 1))
    return " ".join(p for p in parts if p)


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    out = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is None or app.get_process_id() != pid:
                continue
        except gi.repository.GLib.Error:
            continue
        walk(app, out)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
