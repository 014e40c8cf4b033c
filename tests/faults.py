"""A host whose every operation can be made to fail: one counter shared by all
fakes, and a proxy that counts what the code under test does to the objects it
is given.  ``HOST.fail_at = k`` makes the k-th counted operation raise a fresh
``HostFault``; ``HOST.raised`` is that very object."""
from __future__ import annotations

import types


class HostFault(Exception):
    """What a failing host operation raises; no subclass of the errors that the
    frame handles itself (AttributeError at imports and class statements)."""


class Host:
    def __init__(self):
        self.armed = False
        self.fail_at = 0
        self.count = 0
        self.labels = []
        self.raised = None

    def arm(self, fail_at=0):
        self.armed, self.fail_at, self.count, self.labels, self.raised = True, fail_at, 0, [], None

    def disarm(self):
        self.armed = False

    def tick(self, label):
        if not self.armed:
            return
        self.count += 1
        self.labels.append(label)
        if self.count == self.fail_at:
            self.raised = HostFault(self.count, label)
            raise self.raised


HOST = Host()

PLAIN = (str, int, float, bool, bytes, type(None))


def unwrap(value):
    if isinstance(value, Proxy):
        return object.__getattribute__(value, "_target")
    if type(value) is tuple:
        return tuple(unwrap(v) for v in value)
    if type(value) is list:
        return [unwrap(v) for v in value]
    if type(value) is dict:
        return {k: unwrap(v) for k, v in value.items()}
    return value


def wrap(value, name):
    """Plain values pass as they are, a tuple item by item (so that unpacking
    sees a tuple), anything else behind a counting proxy."""
    if type(value) in PLAIN or isinstance(value, Proxy):
        return value
    if type(value) is tuple:
        return tuple(wrap(v, f"{name}[{i}]") for i, v in enumerate(value))
    return Proxy(value, name)


class Proxy:
    """Stands for ``target``: every attribute read or store, item read or
    store, call, comparison, iteration step, truth test and str() made on it is
    one counted host operation.  Arguments are unwrapped before they reach the
    target, results wrapped again, so pandas and NumPy only ever see their own
    objects and only what the code under test does is counted."""

    __slots__ = ("_target", "_name")

    def __init__(self, target, name):
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_name", name)

    def _tick(self, what):
        HOST.tick(object.__getattribute__(self, "_name") + what)

    def _wrap(self, value, what):
        return wrap(value, object.__getattribute__(self, "_name") + what)

    def __getattr__(self, attr):
        if attr.startswith("__"):
            raise AttributeError(attr)
        self._tick("." + attr)
        return self._wrap(getattr(unwrap(self), attr), "." + attr)

    def __setattr__(self, attr, value):
        self._tick(f".{attr}=")
        setattr(unwrap(self), attr, unwrap(value))

    def __getitem__(self, key):
        self._tick(f"[{key!r}]" if type(key) in PLAIN else "[...]")
        return self._wrap(unwrap(self)[unwrap(key)], "[]")

    def __setitem__(self, key, value):
        self._tick(f"[{key!r}]=")
        unwrap(self)[unwrap(key)] = unwrap(value)

    def __call__(self, *args, **kwargs):
        self._tick("()")
        result = unwrap(self)(*(unwrap(a) for a in args), **{k: unwrap(v) for k, v in kwargs.items()})
        return self._wrap(result, "()")

    def __eq__(self, other):
        self._tick("==")
        return self._wrap(unwrap(self) == unwrap(other), "==")

    def __hash__(self):
        return hash(unwrap(self))

    def __iter__(self):
        self._tick(".__iter__")
        return Proxy(iter(unwrap(self)), object.__getattribute__(self, "_name") + " iterator")

    def __next__(self):
        self._tick(".__next__")
        return self._wrap(next(unwrap(self)), " item")

    def __bool__(self):
        self._tick(".__bool__")
        return bool(unwrap(self))

    def __str__(self):
        self._tick(".__str__")
        return str(unwrap(self))

    def __instancecheck__(self, instance):
        self._tick(".__instancecheck__")
        return isinstance(unwrap(instance), unwrap(self))


class Number(Proxy):
    """A proxy for a number argument: comparison, index, int() and format()
    are counted too."""

    __slots__ = ()

    def __lt__(self, other):
        self._tick("<")
        return unwrap(self) < unwrap(other)

    def __index__(self):
        self._tick(".__index__")
        return unwrap(self).__index__()

    def __int__(self):
        self._tick(".__int__")
        return int(unwrap(self))

    def __format__(self, spec):
        self._tick(".__format__")
        return format(unwrap(self), spec)


def namespace(name, **members):
    """A counted host object with the given attributes."""
    return Proxy(types.SimpleNamespace(**members), name)
