#!/usr/bin/python3
# A small Secret Service for the keystore's tests, on the session bus named by
# DBUS_SESSION_BUS_ADDRESS: one "default" collection kept in memory, the
# "plain" transfer only (the encrypted one is refused as NotSupported, as a
# minimal service may), and these switches:
#   --locked          every item is locked; Unlock asks for a prompt, which
#                     completes as dismissed and leaves the items locked
#   --item=STORE:HEX  an item of the remember-me schema for STORE, made at start
#   --no-default      no "default" alias until CreateCollection, which asks for
#                     a prompt whose result is the new collection's path
#   NAME ...          the bus names to own (org.freedesktop.secrets, org.kde.ksecretd)
# It prints "ready" once it owns its names and each method it serves.
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
ARGS = sys.argv[1:]
LOCKED = '--locked' in ARGS
has_default = ['--no-default' not in ARGS]
SS = 'org.freedesktop.Secret.'
BASE = '/org/freedesktop/secrets'
COLLECTION = BASE + '/collection/login'
bus = dbus.SessionBus()
items = {}
counter = [0]


def note(what):
    print(what, flush=True)


def next_path(kind):
    counter[0] += 1
    return '%s/%s/%d' % (BASE, kind, counter[0])


class Item(dbus.service.Object):
    def __init__(self, attrs, secret):
        self.path = COLLECTION + '/' + str(len(items) + 1 + counter[0])
        counter[0] += 1
        dbus.service.Object.__init__(self, bus, self.path)
        self.attrs = dict(attrs)
        self.secret = bytes(secret)
        items[self.path] = self

    @dbus.service.method(SS + 'Item', in_signature='o', out_signature='(oayays)')
    def GetSecret(self, session):
        note('GetSecret')
        if LOCKED:
            raise dbus.exceptions.DBusException('the item is locked', name='org.freedesktop.Secret.Error.IsLocked')
        return (session, dbus.ByteArray(b''), dbus.ByteArray(self.secret), 'application/octet-stream')

    @dbus.service.method(SS + 'Item', out_signature='o')
    def Delete(self):
        note('Delete')
        items.pop(self.path, None)
        self.remove_from_connection()
        return dbus.ObjectPath('/')


class Prompt(dbus.service.Object):
    def __init__(self, result=None):
        self.path = next_path('prompt')
        self.result = result
        dbus.service.Object.__init__(self, bus, self.path)

    @dbus.service.method(SS + 'Prompt', in_signature='s')
    def Prompt(self, window):
        note('Prompt')
        GLib.idle_add(self.complete)

    def complete(self):
        if self.result is None:
            self.Completed(True, dbus.String('', variant_level=1))
        else:
            has_default[0] = True
            self.Completed(False, dbus.ObjectPath(self.result, variant_level=1))
        return False

    @dbus.service.method(SS + 'Prompt')
    def Dismiss(self):
        note('Dismiss')

    @dbus.service.signal(SS + 'Prompt', signature='bv')
    def Completed(self, dismissed, result):
        pass


class Session(dbus.service.Object):
    def __init__(self):
        self.path = next_path('session')
        dbus.service.Object.__init__(self, bus, self.path)

    @dbus.service.method(SS + 'Session')
    def Close(self):
        note('Close')
        self.remove_from_connection()


class Collection(dbus.service.Object):
    def __init__(self):
        dbus.service.Object.__init__(self, bus, COLLECTION)

    @dbus.service.method('org.freedesktop.DBus.Properties', in_signature='ss', out_signature='v')
    def Get(self, iface, prop):
        if prop == 'Locked':
            return dbus.Boolean(False, variant_level=1)
        raise dbus.exceptions.DBusException('no such property', name='org.freedesktop.DBus.Error.UnknownProperty')

    @dbus.service.method(SS + 'Collection', in_signature='a{sv}(oayays)b', out_signature='oo')
    def CreateItem(self, props, secret, replace):
        note('CreateItem')
        attrs = props.get(SS + 'Item.Attributes', {})
        if replace:
            for p, it in list(items.items()):
                if it.attrs == dict(attrs):
                    it.Delete()
        it = Item(attrs, bytes(secret[2]))
        return (dbus.ObjectPath(it.path), dbus.ObjectPath('/'))


class Service(dbus.service.Object):
    def __init__(self):
        dbus.service.Object.__init__(self, bus, BASE)

    @dbus.service.method(SS + 'Service', in_signature='sv', out_signature='vo')
    def OpenSession(self, algorithm, value):
        note('OpenSession ' + algorithm)
        if algorithm != 'plain':
            raise dbus.exceptions.DBusException('only plain', name='org.freedesktop.DBus.Error.NotSupported')
        return (dbus.String('', variant_level=1), dbus.ObjectPath(Session().path))

    @dbus.service.method(SS + 'Service', in_signature='a{ss}', out_signature='aoao')
    def SearchItems(self, attrs):
        found = [dbus.ObjectPath(p) for p, it in items.items() if it.attrs == dict(attrs)]
        return ([], found) if LOCKED else (found, [])

    @dbus.service.method(SS + 'Service', in_signature='ao', out_signature='aoo')
    def Unlock(self, objects):
        note('Unlock')
        if not LOCKED:
            return (objects, dbus.ObjectPath('/'))
        return (dbus.Array([], signature='o'), dbus.ObjectPath(Prompt().path))

    @dbus.service.method(SS + 'Service', in_signature='s', out_signature='o')
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLLECTION if has_default[0] else '/')

    @dbus.service.method(SS + 'Service', in_signature='a{sv}s', out_signature='oo')
    def CreateCollection(self, props, alias):
        note('CreateCollection %s %s' % (props.get(SS + 'Collection.Label'), alias))
        return (dbus.ObjectPath('/'), dbus.ObjectPath(Prompt(COLLECTION).path))


service = Service()
collection = Collection()
for a in ARGS:
    if a.startswith('--item='):
        store, secret = a[len('--item='):].split(':')
        Item({'xdg:schema': 'com.veltrano.pass.Remember', 'application': 'com.veltrano.pass', 'store': store},
             bytes.fromhex(secret))
names = [dbus.service.BusName(n, bus) for n in ARGS if not n.startswith('--')]
note('ready')
GLib.MainLoop().run()
