#!/usr/bin/python3
"""Prints where the running Mirel draws a control, as a screen reader gets
it over AT-SPI on the session bus's accessibility bus: "x y width height" in
screen pixels of every showing accessible object with that name, one per
line (an alert may hold a button of the same name). Exits 1 while there is
none (Mirel not registered yet, or the control not showing).

    accessible_place.py NAME [WINDOW_TITLE]   only inside that window
"""
import sys

from gi.repository import GLib

from atspi_tree import Tree


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    wanted = sys.argv[1]
    only = sys.argv[2] if len(sys.argv) > 2 else None
    tree = Tree()

    def find(name, path, out):
        if not tree.showing(name, path):
            return
        if tree.text(name, path) == wanted:
            place = tree.extents(name, path)
            if place[2] > 0 and place[3] > 0:
                out.append(place)
            return
        for child in tree.children(name, path):
            find(*child, out)

    places = []
    for app in tree.applications():
        # The registry may still list an application that has just ended
        # (an earlier run's): it no longer answers.
        try:
            if tree.text(*app) != 'Mirel':
                continue
            for window in tree.children(*app):
                if only is None or tree.text(*window) == only:
                    find(*window, places)
        except GLib.Error:
            continue
    for place in places:
        print(*place)
    return 0 if places else 1


if __name__ == '__main__':
    try:
        sys.exit(main())
    except GLib.Error as e:
        print('accessible_place.py:', e.message, file=sys.stderr)
        sys.exit(1)
