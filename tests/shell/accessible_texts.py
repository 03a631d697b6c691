#!/usr/bin/python3
"""Prints the texts a screen reader gets from the running Mirel's windows:
the name of every showing accessible object, one per line, read over AT-SPI
on the session bus's accessibility bus. Exits 1 while Mirel has not
registered there yet.

    accessible_texts.py [WINDOW_TITLE]   only that window's texts
"""
import sys

from gi.repository import GLib

from atspi_tree import Tree


def main():
    only = sys.argv[1] if len(sys.argv) > 1 else None
    tree = Tree()

    def walk(name, path, out):
        if not tree.showing(name, path):
            return
        label = tree.text(name, path)
        if label:
            out.append(label)
        for child in tree.children(name, path):
            walk(*child, out)

    found = False
    for app in tree.applications():
        if tree.text(*app) != 'Mirel':
            continue
        found = True
        for window in tree.children(*app):
            if only is not None and tree.text(*window) != only:
                continue
            out = []
            walk(*window, out)
            for line in out:
                print(line.replace('\n', ' '))
    return 0 if found else 1


if __name__ == '__main__':
    try:
        sys.exit(main())
    except GLib.Error as e:
        print('accessible_texts.py:', e.message, file=sys.stderr)
        sys.exit(1)
