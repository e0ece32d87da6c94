"""Checks that a spawn makes of an actor's start and stop hooks before any of them runs.

``on_start`` is called with one argument, the actor's ``ActorId``; ``on_stop``
with none. A hook that cannot take those arguments would fail every start (or
stop) of the actor, so ``ActorSystem.spawn`` refuses it at the call instead.
"""

from __future__ import annotations

import inspect
from typing import Any

# The hooks and the arguments they are called with, besides the object itself.
_HOOKS = (("on_start", 1, "one argument, the actor's ActorId"), ("on_stop", 0, "no arguments"))


def _bindable(actor: Any, name: str, is_factory: bool):
    """The callable whose signature the hook's call must fit, and how many leading
    arguments stand for the object; None when it cannot be told."""
    if not is_factory:
        return getattr(actor, name, None), 0
    if not isinstance(actor, type):
        return None, 0  # a factory function: its objects are unknown until made
    member = inspect.getattr_static(actor, name, None)
    if isinstance(member, staticmethod):
        return member.__func__, 0
    if isinstance(member, classmethod):
        return getattr(actor, name, None), 0
    if inspect.isfunction(member):
        return member, 1
    return None, 0


def hook_problem(actor: Any, is_factory: bool) -> str | None:
    """Why a start or stop of ``actor`` (or of the objects the class ``actor``
    makes, when ``is_factory``) would fail on its hooks' arguments; None when
    the hooks fit or cannot be inspected."""
    for name, count, wanted in _HOOKS:
        try:
            hook, leading = _bindable(actor, name, is_factory)
            if hook is None or not callable(hook):
                continue
            # A decorated hook is called through its wrapper, whatever the
            # function it wraps would take.
            signature = inspect.signature(hook, follow_wrapped=False)
        except Exception:  # noqa: BLE001 - a hook that cannot be inspected is called as it is
            continue
        try:
            signature.bind(*([None] * (leading + count)))
        except TypeError as e:
            return f"{name} must accept {wanted} ({e})"
    return None
