"""Proxies that turn method calls into asks, and the dispatch that runs them.

``ActorRef.as_any()`` and ``ActorRef.as_type(cls)`` return an ``ActorProxy``:
calling ``proxy.name(*args, **kwargs)`` asks the actor with a ``MethodCall``
and returns the awaitable of the reply. An actor serves such calls by handing
them to ``dispatch`` in its ``receive``, or by deriving from ``Dispatching``::

    class Counter(Dispatching):
        def __init__(self):
            self.n = 0

        def add(self, k):
            self.n += k
            return self.n

    counter = (await system.spawn(Counter(), name="counter")).as_type(Counter)
    await counter.add(2)
"""

from __future__ import annotations

import inspect
import pickle
import struct
from typing import Any, NamedTuple


class MethodCall(NamedTuple):
    """One proxied call: the method's name and its arguments."""

    method: str
    args: tuple = ()
    kwargs: dict = {}


def _extract_methods(cls: type) -> tuple[list[str], list[str]]:
    """The public method names of ``cls``, and those among them that are coroutine functions."""
    methods, async_methods = [], []
    for name, member in inspect.getmembers(cls, callable):
        if name.startswith("_") or name in ("receive", "on_start", "on_stop"):
            continue
        methods.append(name)
        if inspect.iscoroutinefunction(member):
            async_methods.append(name)
    return methods, async_methods


class _Reader:
    """Reads the little-endian record encoding of a zero-copy header."""

    def __init__(self, data: bytes) -> None:
        self.data, self.at = data, 0

    def take(self, fmt: str) -> Any:
        (value,) = struct.unpack_from(fmt, self.data, self.at)
        self.at += struct.calcsize(fmt)
        return value

    def sequence(self, fmt: str) -> list:
        return [self.take(fmt) for _ in range(self.take("<Q"))]

    def text(self) -> str:
        size = self.take("<Q")
        if self.at + size > len(self.data):
            raise ValueError("text beyond the header")
        self.at += size
        return self.data[self.at - size:self.at].decode()

    def optional(self, read) -> Any:
        return read() if self.take("<B") else None


def _header(data: bytes) -> tuple[list[int], dict]:
    """The buffer lengths and the descriptor fields of an encoded zero-copy header."""
    r = _Reader(data)
    version = r.take("<I")
    r.take("<Q")  # the buffer count, which the lengths repeat
    lengths = r.sequence("<Q")
    fields = dict(dtype=r.optional(r.text), shape=r.optional(lambda: r.sequence("<Q")),
                  strides=r.optional(lambda: r.sequence("<q")), transport=r.optional(r.text),
                  checksum=r.optional(r.text), version=version)
    return lengths, fields


def _zerocopy_single(payload: bytes) -> Any:
    """The ZeroCopyDescriptor a single zero-copy payload holds, or None when
    the payload is not exactly one (it is then a pickle)."""
    try:
        if len(payload) < 4:
            return None
        (size,) = struct.unpack_from("<I", payload)
        if 4 + size > len(payload):
            return None
        lengths, fields = _header(payload[4:4 + size])
        # The encoder writes the buffers back to back and nothing after them.
        if 4 + size + sum(lengths) != len(payload) or not lengths:
            return None
    except (struct.error, ValueError, UnicodeDecodeError):
        return None
    from korvane._core import ZeroCopyDescriptor

    buffers, at = [], 4 + size
    for length in lengths:
        buffers.append(payload[at:at + length])
        at += length
    return ZeroCopyDescriptor(buffers, **fields)


def _unwrap(reply: Any) -> Any:
    # A reply through a remote reference is a Message with an empty type (the
    # type does not travel) carrying the bytes the actor's result was encoded
    # to: a zero-copy payload or a pickle, told apart by the payload's own
    # layout; an empty one stands for None. A stream stays a stream.
    from korvane._core import Message

    if not isinstance(reply, Message) or reply.msg_type != "" or reply.is_stream:
        return reply
    payload = reply.payload
    if not payload:
        return None
    descriptor = _zerocopy_single(payload)
    return descriptor if descriptor is not None else pickle.loads(payload)


class ActorProxy:
    """Forwards method calls to an actor as asks; typed when given the method list."""

    def __init__(self, ref: Any, methods: list[str] | None, async_methods: list[str] | None) -> None:
        self._ref = ref
        self._methods = None if methods is None else frozenset(methods)
        self._async_methods = frozenset(async_methods or ())

    @property
    def ref(self) -> Any:
        return self._ref

    def __getattr__(self, name: str) -> Any:
        if name.startswith("_") or (self._methods is not None and name not in self._methods):
            raise AttributeError(f"actor proxy has no method {name!r}")

        async def call(*args: Any, **kwargs: Any) -> Any:
            return _unwrap(await self._ref.ask(MethodCall(name, args, kwargs)))

        call.__name__ = name
        return call

    def __repr__(self) -> str:
        kind = "any" if self._methods is None else f"{len(self._methods)} methods"
        return f"ActorProxy({self._ref!r}, {kind})"


def dispatch(actor: Any, call: MethodCall) -> Any:
    """Runs a proxied call on the actor; what the method returns (a coroutine,
    a generator) is the actor's reply as usual."""
    if call.method.startswith("_"):
        raise AttributeError(f"method {call.method!r} cannot be called through a proxy")
    return getattr(actor, call.method)(*call.args, **call.kwargs)


class Dispatching:
    """An actor base whose ``receive`` runs proxied calls and passes every other
    message to ``handle``."""

    def receive(self, msg: Any) -> Any:
        if isinstance(msg, MethodCall):
            return dispatch(self, msg)
        return self.handle(msg)

    def handle(self, msg: Any) -> Any:
        raise TypeError(f"{type(self).__name__} received a message that is not a method call: {msg!r}")
