#!/usr/bin/python3
"""A Secret Service that never gets as far as answering, on the session bus
named by DBUS_SESSION_BUS_ADDRESS, for the faults a real keyring shows only
with a desktop in front of it.

    secret_standin.py prompt   every unlock, new item and deletion asks for a
                               prompt that nobody answers: Prompt returns at
                               once and Completed never follows, until the
                               prompt is dismissed (as a wallet's "create"
                               dialog, or an unlock dialog, left open)
    secret_standin.py slow     every call is answered an hour late

Prints "ready" once it owns org.freedesktop.secrets, and serves until SIGTERM
or until its standard input closes, so a test that dies takes it along.
"""
import signal
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPERTIES = "org.freedesktop.DBus.Properties"
ROOT = "/org/freedesktop/secrets"
ITEM = ROOT + "/collection/login/1"
LATE_MS = 3600 * 1000

mode = sys.argv[1]
if mode not in ("prompt", "slow"):
    sys.exit("usage: secret_standin.py prompt|slow")


class Standin(dbus.service.FallbackObject):
    """Every object under ROOT: the service, its collections and prompts."""

    def __init__(self, bus):
        super().__init__(bus, ROOT)
        self.prompts = 0

    def answer(self, ok, value):
        if mode == "slow":
            GLib.timeout_add(LATE_MS, lambda: ok(*value) and False)
        else:
            ok(*value)

    def new_prompt(self):
        self.prompts += 1
        return dbus.ObjectPath(f"{ROOT}/prompt/{self.prompts}")

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}",
                         async_callbacks=("ok", "err"))
    def GetAll(self, interface, ok, err):
        self.answer(ok, (dbus.Dictionary({"Collections": dbus.Array([ROOT + "/collection/login"],
                                                                       signature="o")},
                                         signature="sv"),))

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo",
                         async_callbacks=("ok", "err"))
    def OpenSession(self, algorithm, _input, ok, err):
        if algorithm != "plain":
            err(dbus.exceptions.DBusException("not supported",
                                              name="org.freedesktop.DBus.Error.NotSupported"))
            return
        self.answer(ok, (dbus.String("", variant_level=1), dbus.ObjectPath(ROOT + "/session/1")))

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao",
                         async_callbacks=("ok", "err"))
    def SearchItems(self, _attributes, ok, err):
        # One item, locked: a read must unlock it.
        self.answer(ok, (dbus.Array([], signature="o"), dbus.Array([ITEM], signature="o")))

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo",
                         async_callbacks=("ok", "err"))
    def Unlock(self, _objects, ok, err):
        self.answer(ok, (dbus.Array([], signature="o"), self.new_prompt()))

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o",
                         async_callbacks=("ok", "err"))
    def ReadAlias(self, _name, ok, err):
        self.answer(ok, (dbus.ObjectPath(ROOT + "/collection/login"),))

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo",
                         async_callbacks=("ok", "err"))
    def CreateItem(self, _properties, _secret, _replace, ok, err):
        self.answer(ok, (dbus.ObjectPath("/"), self.new_prompt()))

    @dbus.service.method("org.freedesktop.Secret.Item", in_signature="", out_signature="o",
                         async_callbacks=("ok", "err"))
    def Delete(self, ok, err):
        self.answer(ok, (self.new_prompt(),))

    @dbus.service.method(PROMPT, in_signature="s", out_signature="", async_callbacks=("ok", "err"))
    def Prompt(self, _window, ok, err):
        self.answer(ok, ())

    @dbus.service.method(PROMPT, in_signature="", out_signature="", rel_path_keyword="path")
    def Dismiss(self, path):
        self.Completed(True, dbus.String("", variant_level=1), rel_path=path)

    @dbus.service.signal(PROMPT, signature="bv", rel_path_keyword="rel_path")
    def Completed(self, dismissed, result, rel_path):
        pass


dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
standin = Standin(bus)
name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
loop = GLib.MainLoop()
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit() or False)
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_HUP | GLib.IO_IN, lambda *_: loop.quit() or False)
# One write: unbuffered (PYTHONUNBUFFERED), print writes the line and its end
# apart, and the second meets a pipe the test already closed after "ready".
try:
    os.write(sys.stdout.fileno(), b"ready\n")
except BrokenPipeError:
    pass
loop.run()
