#!/usr/bin/python3
"""Prints every showing accessible object of the running Mirel's windows as
a screen reader gets it over AT-SPI: "role|name|x|y|width|height" in screen
pixels, one per line, depth first. For controls without a name (symbol
buttons), which a test tells apart by role and place. Exits 1 while Mirel
has not registered or shows nothing.

    accessible_objects.py [WINDOW_TITLE]   only inside that window
"""
import sys

from gi.repository import GLib

from atspi_tree import Tree, call


def main():
    only = sys.argv[1] if len(sys.argv) > 1 else None
    tree = Tree()
    lines = []

    def walk(name, path):
        if not tree.showing(name, path):
            return
        role = call(tree.bus, name, path, 'org.a11y.atspi.Accessible', 'GetRoleName', None, '(s)')[0]
        try:
            x, y, w, h = tree.extents(name, path)
        except GLib.Error:
            x = y = w = h = 0
        label = tree.text(name, path).replace('|', ' ').replace('\n', ' ')
        lines.append('%s|%s|%d|%d|%d|%d' % (role, label, x, y, w, h))
        for child in tree.children(name, path):
            walk(*child)

    for app in tree.applications():
        try:
            if tree.text(*app) != 'Mirel':
                continue
            for window in tree.children(*app):
                if only is None or tree.text(*window) == only:
                    walk(*window)
        except GLib.Error:
            continue
    for line in lines:
        print(line)
    return 0 if lines else 1


if __name__ == '__main__':
    try:
        sys.exit(main())
    except GLib.Error as e:
        print('accessible_objects.py:', e.message, file=sys.stderr)
        sys.exit(1)
