"""Prints a line "role|name" each time an object of one application takes the keyboard focus.

A test reads the lines to find a control by the name a screen reader says, instead of counting
Tab stops. The first line, "listening", says the listener is registered.
  atspi_focus.py APP_NAME
"""
import sys

import pyatspi


def on_focus(event):
    if event.detail1 != 1:
        return
    try:
        source = event.source
        if source.getApplication().name != sys.argv[1]:
            return
        print("%s|%s" % (source.getRoleName(), source.name), flush=True)
    except Exception:  # the object went away before we asked
        pass


pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
print("listening", flush=True)
pyatspi.Registry.start()
