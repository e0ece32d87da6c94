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


def _unwrap(reply: Any) -> Any:
    # A reply through a remote reference is a Message carrying the raw pickle;
    # an empty one stands for None.
    from korvane._core import Message

    if isinstance(reply, Message) and reply.msg_type == "" and not reply.is_stream:
        payload = reply.payload
        return pickle.loads(payload) if payload else None
    return reply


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
