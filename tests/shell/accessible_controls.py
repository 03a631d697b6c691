#!/usr/bin/python3
"""Lists the interactive controls a screen reader finds in the running
Mirel's showing windows, read over AT-SPI on the session bus's accessibility
bus: one line per control, "WINDOW<TAB>ROLE<TAB>NAME<TAB>CHECKED<TAB>X Y W H",
where NAME is what a screen reader says for it (empty when it has none),
CHECKED is 1 when it carries the checked state, else 0, and X Y W H its
place in screen pixels. Exits 1 while Mirel has not registered there yet.

    accessible_controls.py [WINDOW_TITLE]   only that window's controls
"""
import sys

from gi.repository import GLib

from atspi_tree import Tree, call

# Roles a user acts on. Read-only text is not a control; text the user can
# type into is (it carries the editable state).
CONTROL_ROLES = {
    'push button', 'toggle button', 'check box', 'radio button', 'combo box', 'slider', 'spin button', 'menu item',
    'check menu item', 'radio menu item', 'page tab', 'link', 'switch', 'button',
}
EDITABLE_ROLES = {'text', 'entry', 'password text', 'editbar'}
EDITABLE = 1 << 7  # ATSPI_STATE_EDITABLE
CHECKED = 1 << 4  # ATSPI_STATE_CHECKED


def role_name(tree, name, path):
    return call(tree.bus, name, path, 'org.a11y.atspi.Accessible', 'GetRoleName', None, '(s)')[0]


def states(tree, name, path):
    found = call(tree.bus, name, path, 'org.a11y.atspi.Accessible', 'GetState', None, '(au)')[0]
    return found[0] if found else 0


def main():
    only = sys.argv[1] if len(sys.argv) > 1 else None
    tree = Tree()

    def walk(window, name, path, out, parent_role=''):
        if not tree.showing(name, path):
            return
        role = role_name(tree, name, path)
        state = states(tree, name, path)
        # A combo box's own text field is part of it: the combo box is named.
        if role in CONTROL_ROLES or (role in EDITABLE_ROLES and parent_role != 'combo box' and state & EDITABLE):
            try:
                place = tree.extents(name, path)
            except GLib.Error:
                place = (0, 0, 0, 0)
            out.append((window, role, tree.text(name, path), 1 if state & CHECKED else 0, place))
        for child in tree.children(name, path):
            walk(window, *child, out, role)

    found = False
    out = []
    for app in tree.applications():
        try:
            if tree.text(*app) != 'Mirel':
                continue
        except GLib.Error:
            continue  # an application that has just ended
        found = True
        for window in tree.children(*app):
            title = tree.text(*window)
            if only is not None and title != only:
                continue
            walk(title, *window, out)
    for window, role, label, checked, place in out:
        print(window, role, label.replace('\n', ' ').replace('\t', ' '), checked, '%d %d %d %d' % tuple(place),
              sep='\t')
    return 0 if found else 1


if __name__ == '__main__':
    try:
        sys.exit(main())
    except GLib.Error as e:
        print('accessible_controls.py:', e.message, file=sys.stderr)
        sys.exit(1)
