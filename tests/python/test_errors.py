"""Errors across the boundary: exceptions raised by actor code become typed
actor errors, and system errors reach Python as RuntimeError with a JSON report."""

import asyncio
import json

import pytest

MARKER = "__KORVANE_ERROR__:"


def convert(hooks, exception):
    return json.loads(hooks.actor_error(exception))["error"]


class WithCode(Exception):
    def __init__(self, code, message=None, details=None):
        super().__init__("with code")
        self.code = code
        if message is not None:
            self.message = message
        if details is not None:
            self.details = details


class WithError(Exception):
    def __init__(self, error, recoverable=None):
        super().__init__("with error")
        self.error = error
        if recoverable is not None:
            self.recoverable = recoverable


class WithOperation(Exception):
    def __init__(self, operation, duration_ms):
        super().__init__("slow")
        self.operation, self.duration_ms = operation, duration_ms


class FeatureUnsupported(Exception):
    operation = "rewind"


class lowerunsupportedthing(Exception):
    pass


class TimeoutSubclass(TimeoutError):
    operation, duration_ms = "op", 5


class BadStr(Exception):
    def __str__(self):
        raise ValueError("no")


class Plain(Exception):
    pass


def named(name, base=Exception):
    return type(name, (base,), {})


@pytest.mark.parametrize("exception, expected", [
    (TimeoutError("t"), {"type": "timeout", "operation": "python_operation", "duration_ms": 0}),
    (asyncio.TimeoutError(), {"type": "timeout", "operation": "python_operation", "duration_ms": 0}),
    (TimeoutSubclass(), {"type": "timeout", "operation": "python_operation", "duration_ms": 0}),
    (ValueError("bad"), {"type": "business", "code": 400, "message": "ValueError: bad"}),
    (TypeError("t"), {"type": "business", "code": 400, "message": "TypeError: t"}),
    (WithCode(404, "gone", "why"), {"type": "business", "code": 404, "message": "gone", "details": "why"}),
    (WithCode(404), {"type": "business", "code": 404, "message": "WithCode: with code"}),
    (WithCode(2**32 - 1, b"not str", 5), {"type": "business", "code": 2**32 - 1,
                                         "message": "WithCode: with code"}),
    (WithCode(-1), {"type": "system", "error": "WithCode: with code", "recoverable": True}),
    (WithCode(2**32), {"type": "system", "error": "WithCode: with code", "recoverable": True}),
    (WithCode("404"), {"type": "system", "error": "WithCode: with code", "recoverable": True}),
    (WithError("disk", False), {"type": "system", "error": "disk", "recoverable": False}),
    (WithError("disk", "no"), {"type": "system", "error": "disk", "recoverable": True}),
    (WithError(5), {"type": "system", "error": "WithError: with error", "recoverable": True}),
    (WithOperation("sync", 1500), {"type": "timeout", "operation": "sync", "duration_ms": 1500}),
    (WithOperation("sync", -1), {"type": "system", "error": "WithOperation: slow", "recoverable": True}),
    (FeatureUnsupported("x"), {"type": "unsupported", "operation": "rewind"}),
    (lowerunsupportedthing("x"), {"type": "unsupported", "operation": "lowerunsupportedthing: x"}),
    (KeyError("k"), {"type": "business", "code": 400, "message": "KeyError: 'k'"}),
    (AttributeError("a"), {"type": "business", "code": 400, "message": "AttributeError: a"}),
    (named("ValueError")("n"), {"type": "business", "code": 400, "message": "ValueError: n"}),
    (named("TimeoutError")(), {"type": "timeout", "operation": "python_operation", "duration_ms": 0}),
    (OSError("o"), {"type": "system", "error": "OSError: o", "recoverable": True}),
    (named("RuntimeError")("r"), {"type": "system", "error": "RuntimeError: r", "recoverable": True}),
    (Plain("p"), {"type": "system", "error": "Plain: p", "recoverable": True}),
    (BadStr(), {"type": "system", "error": "BadStr: <exception str() failed>", "recoverable": True}),
])
def test_inward_conversion(hooks, exception, expected):
    assert convert(hooks, exception) == expected


def test_business_error_without_details_has_no_details_key(hooks):
    text = hooks.actor_error(ValueError("bad"))
    assert text == '{"category":"actor","error":{"code":400,"message":"ValueError: bad","type":"business"}}'


def test_qualified_name_in_texts(hooks):
    class Outer:
        class Inner(Exception):
            pass

    error = convert(hooks, Outer.Inner("x"))
    assert error["error"] == "test_qualified_name_in_texts.<locals>.Outer.Inner: x"


def test_outward_marker_form():
    from korvane._core import SystemConfig

    with pytest.raises(RuntimeError) as e:
        SystemConfig.standalone().with_passphrase("")
    text = str(e.value)
    assert type(e.value) is RuntimeError and len(e.value.args) == 1
    body = text[len(MARKER):]
    assert text.startswith(MARKER) and body == json.dumps(json.loads(body), separators=(",", ":"), sort_keys=True)
    assert list(json.loads(body)) == ["actor_name", "category", "kind", "message"]
