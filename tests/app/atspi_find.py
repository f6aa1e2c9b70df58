#!/usr/bin/python3
"""Finds the controls of a running program through the desktop's accessibility
bus (AT-SPI), the way a screen reader sees them: by role and by the text a user
reads on them. Qt draws page tabs and buttons inside one X window, so the X
window tree alone cannot tell where they are.

  atspi_find.py [--timeout S] [--showing] APP ROLE NAME
      waits for the first object of APP with ROLE and NAME (shown on the screen,
      with --showing) and prints its screen rectangle: X Y WIDTH HEIGHT
  atspi_find.py [--timeout S] --names APP ROLE
      waits for objects of ROLE and prints their names, one a line, in the
      order of the tree (page tabs: left to right)
  atspi_find.py [--timeout S] [--showing] --press APP ROLE NAME
      as the first form, then does the object's first action (a button's
      press), as a screen reader's user does where no pointer or keyboard
      of the display can be driven (a Wayland compositor)

Exits 1, listing what it saw, when nothing matches within the timeout.
Needs a session bus (dbus-run-session) and a Qt program started with
QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1.
"""
import argparse
import sys
import time

import dbus

ACCESSIBLE = "org.a11y.atspi.Accessible"
COMPONENT = "org.a11y.atspi.Component"
ACTION = "org.a11y.atspi.Action"
PROPERTIES = "org.freedesktop.DBus.Properties"
STATE_SHOWING = 25  # AtspiStateType: on the screen, not on a hidden page
COORDS_SCREEN = 0


def ConnectAccessibilityBus():
    address = dbus.SessionBus().get_object("org.a11y.Bus", "/org/a11y/bus").GetAddress(dbus_interface="org.a11y.Bus")
    return dbus.bus.BusConnection(address)


class Node:
    def __init__(self, bus, name, path):
        self.obj = bus.get_object(name, path, introspect=False)
        self.bus = bus

    def name(self):
        return str(self.obj.Get(ACCESSIBLE, "Name", dbus_interface=PROPERTIES))

    def role(self):
        return str(self.obj.GetRoleName(dbus_interface=ACCESSIBLE))

    def children(self):
        return [Node(self.bus, n, p) for (n, p) in self.obj.GetChildren(dbus_interface=ACCESSIBLE)]

    def showing(self):
        low, high = self.obj.GetState(dbus_interface=ACCESSIBLE)
        return bool((int(low) | int(high) << 32) >> STATE_SHOWING & 1)

    def press(self):
        self.obj.DoAction(dbus.Int32(0), dbus_interface=ACTION)

    def extents(self):
        return tuple(int(v) for v in self.obj.GetExtents(dbus.UInt32(COORDS_SCREEN), dbus_interface=COMPONENT))


def WalkTree(node):
    yield node
    for child in node.children():
        yield from WalkTree(child)


def ListObjects(bus, app):
    """(role, name, node) of every object of the applications named app."""
    root = Node(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root")
    for application in root.children():
        if application.name() != app:
            continue
        for node in WalkTree(application):
            yield node.role(), node.name(), node


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=20)
    parser.add_argument("--showing", action="store_true")
    parser.add_argument("--names", action="store_true")
    parser.add_argument("--press", action="store_true")
    parser.add_argument("app")
    parser.add_argument("role")
    parser.add_argument("name", nargs="?")
    args = parser.parse_args()
    if args.names == (args.name is not None):
        parser.error("give NAME, or --names without it")
    if args.press and args.names:
        parser.error("--press needs NAME")

    deadline = time.monotonic() + args.timeout
    seen = []
    while True:
        try:
            bus = ConnectAccessibilityBus()
            seen = []
            names = []
            for role, name, node in ListObjects(bus, args.app):
                seen.append(f"{role}: {name!r}")
                if role != args.role:
                    continue
                if args.names:
                    names.append(name)
                elif name == args.name and (not args.showing or node.showing()):
                    print(*node.extents())
                    if args.press:
                        node.press()
                    return 0
            if names:
                print("\n".join(names))
                return 0
        except dbus.exceptions.DBusException as e:
            # The program may not have joined the bus yet, or may just be
            # rebuilding the objects of a page.
            seen = [f"(accessibility bus: {e.get_dbus_message()})"]
        if time.monotonic() > deadline:
            break
        time.sleep(0.2)
    what = f"{args.role} {args.name!r}" if args.name is not None else f"any {args.role}"
    print(f"atspi_find: no {what}{' on the screen' if args.showing else ''} in {args.app} "
          f"after {args.timeout:g} s; saw:", file=sys.stderr)
    for line in seen[:60]:
        print("  " + line, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
