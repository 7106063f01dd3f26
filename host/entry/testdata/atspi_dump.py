"""Prints one application's accessible tree as "role|name" lines, indented by depth.

Waits for the application to appear on the accessibility bus and fill its tree.
  atspi_dump.py APP_NAME [SECONDS]
"""
import sys
import time

import pyatspi


def walk(node, depth, out):
    out.append("%s%s|%s" % ("  " * depth, node.getRoleName(), node.name))
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1, out)


def main():
    name = sys.argv[1]
    deadline = time.monotonic() + float(sys.argv[2] if len(sys.argv) > 2 else 20)
    out, seen = [], []
    while time.monotonic() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        seen, out = [], []
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is None:
                continue
            seen.append(app.name)
            if app.name == name:
                walk(app, 0, out)
        # The page's fields come last; a tree with them is complete enough.
        if any("|Lobby code" in line for line in out):
            break
        time.sleep(0.5)
    print("applications: %s" % seen)
    print("\n".join(out))


main()
