#!/usr/bin/python3
# A file manager for the update commands' tests, on the session bus named by
# DBUS_SESSION_BUS_ADDRESS: it owns org.freedesktop.FileManager1 and prints
# "ready" once it does, then one line "ShowItems <startup id> <uri> ..." for
# each call. With --refuse every call fails with org.freedesktop.DBus.Error.Failed.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
REFUSE = '--refuse' in sys.argv[1:]
NAME = 'org.freedesktop.FileManager1'
bus = dbus.SessionBus()


class FileManager(dbus.service.Object):
    @dbus.service.method(NAME, in_signature='ass')
    def ShowItems(self, uris, startup_id):
        print(' '.join(['ShowItems', '[' + str(startup_id) + ']'] + [str(u) for u in uris]), flush=True)
        if REFUSE:
            raise dbus.exceptions.DBusException('cannot show', name='org.freedesktop.DBus.Error.Failed')

    @dbus.service.method(NAME, in_signature='ass')
    def ShowFolders(self, uris, startup_id):
        print(' '.join(['ShowFolders'] + [str(u) for u in uris]), flush=True)


FileManager(bus, '/org/freedesktop/FileManager1')
owned = dbus.service.BusName(NAME, bus, do_not_queue=True)
print('ready', flush=True)
GLib.MainLoop().run()
