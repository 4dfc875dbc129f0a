#!/usr/bin/python3
# A stand-in Secret Service (org.freedesktop.secrets) for tests on a private session bus: one
# always-unlocked collection under the alias "default", plain-text sessions, items in memory.
# It implements what libsecret's password store and lookup use, nothing more.
#   secret_service_standin.py READY_FILE   (the file is written once the name is owned)
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
COLLECTION = ROOT + "/collection/login"
SERVICE_IFACE = "org.freedesktop.Secret.Service"
COLLECTION_IFACE = "org.freedesktop.Secret.Collection"
ITEM_IFACE = "org.freedesktop.Secret.Item"
SESSION_IFACE = "org.freedesktop.Secret.Session"
PROPS_IFACE = "org.freedesktop.DBus.Properties"
NO_PROMPT = dbus.ObjectPath("/")


class Session(dbus.service.Object):
    @dbus.service.method(SESSION_IFACE, in_signature="", out_signature="")
    def Close(self):
        self.remove_from_connection()


class Item(dbus.service.Object):
    def __init__(self, bus, path, attributes, label, secret, content_type):
        super().__init__(bus, path)
        self.path = path
        self.attributes = dict(attributes)
        self.label = label
        self.secret = bytes(secret)
        self.content_type = content_type

    def secret_struct(self, session):
        return (dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(self.secret), self.content_type)

    def props(self):
        return {
            "Locked": dbus.Boolean(False),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": self.label,
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(ITEM_IFACE, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        return self.secret_struct(session)

    @dbus.service.method(ITEM_IFACE, in_signature="", out_signature="o")
    def Delete(self):
        STORE.items.pop(self.path, None)
        self.remove_from_connection()
        return NO_PROMPT

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props()[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props() if iface == ITEM_IFACE else {}


class Store:
    def __init__(self):
        self.items = {}
        self.serial = 0
        self.sessions = 0

    def matching(self, attributes):
        return [dbus.ObjectPath(p) for p, it in self.items.items()
                if all(it.attributes.get(k) == v for k, v in attributes.items())]


STORE = Store()


class Collection(dbus.service.Object):
    def props(self):
        return {
            "Items": dbus.Array(list(STORE.items.keys()), signature="o"),
            "Label": "Login",
            "Locked": dbus.Boolean(False),
            "Created": dbus.UInt64(0),
            "Modified": dbus.UInt64(0),
        }

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{sv}(oayays)b", out_signature="oo")
    def CreateItem(self, properties, secret, replace):
        attributes = dict(properties.get(ITEM_IFACE + ".Attributes", {}))
        label = str(properties.get(ITEM_IFACE + ".Label", ""))
        if replace:
            for path in STORE.matching(attributes):
                STORE.items[path].secret = bytes(secret[2])
                return (path, NO_PROMPT)
        STORE.serial += 1
        path = "%s/%d" % (COLLECTION, STORE.serial)
        STORE.items[path] = Item(self.connection, path, attributes, label, secret[2], str(secret[3]))
        return (dbus.ObjectPath(path), NO_PROMPT)

    @dbus.service.method(COLLECTION_IFACE, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return STORE.matching(attributes)

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props()[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props() if iface == COLLECTION_IFACE else {}


class Service(dbus.service.Object):
    @dbus.service.method(SERVICE_IFACE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, _input):
        if algorithm != "plain":
            raise dbus.exceptions.DBusException("only plain sessions",
                                                name="org.freedesktop.DBus.Error.NotSupported")
        STORE.sessions += 1
        path = "%s/session/s%d" % (ROOT, STORE.sessions)
        Session(self.connection, path)
        return (dbus.String("", variant_level=1), dbus.ObjectPath(path))

    @dbus.service.method(SERVICE_IFACE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        return (STORE.matching(attributes), dbus.Array([], signature="o"))

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Unlock(self, objects):
        return (objects, NO_PROMPT)

    @dbus.service.method(SERVICE_IFACE, in_signature="ao", out_signature="aoo")
    def Lock(self, objects):
        return (dbus.Array([], signature="o"), NO_PROMPT)

    @dbus.service.method(SERVICE_IFACE, in_signature="aoo", out_signature="a{o(oayays)}")
    def GetSecrets(self, items, session):
        out = dbus.Dictionary({}, signature="o(oayays)")
        for path in items:
            if path in STORE.items:
                out[path] = STORE.items[path].secret_struct(session)
        return out

    @dbus.service.method(SERVICE_IFACE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(COLLECTION if name == "default" else "/")

    @dbus.service.method(PROPS_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.GetAll(iface)[name]

    @dbus.service.method(PROPS_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        if iface != SERVICE_IFACE:
            return {}
        return {"Collections": dbus.Array([dbus.ObjectPath(COLLECTION)], signature="o")}


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Service(bus, ROOT)
    Collection(bus, COLLECTION)
    Collection(bus, ROOT + "/aliases/default")
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    with open(sys.argv[1], "w") as ready:
        ready.write("ready\n")
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
