"""Message and SealedPyMessage as Python sees them."""

import inspect
import json
import pickle

import pytest

from korvane._core import Message, SealedPyMessage

NO_PAYLOAD = "Cannot get payload from stream message, use stream_reader() instead"
NO_JSON = "Cannot parse stream message as JSON, use stream_reader() instead"
NOT_STREAM = "This is not a stream message, access payload directly"


def test_surface():
    assert Message.__doc__ == "Python wrapper for Message (unified, supports both single and stream)"
    assert str(inspect.signature(Message)) == "(msg_type, payload=None)"
    docs = {
        "from_json": ("(msg_type, data)", "Create a single message from JSON data"),
        "empty": ("()", "Create an empty message"),
        "to_json": ("($self)", "Parse payload as JSON (only for single messages)"),
        "stream_reader": ("($self)", "Get stream reader (only for stream messages)"),
    }
    for name, (signature, doc) in docs.items():
        method = getattr(Message, name)
        assert (method.__text_signature__, method.__doc__) == (signature, doc)
    assert Message.is_stream.__doc__ == "Check if this is a streaming message"
    assert Message.payload.__doc__ == "Get payload bytes (only for single messages)"


def test_empty_and_payloadless():
    e = Message.empty()
    assert (e.msg_type, e.payload, e.is_stream, repr(e)) == ("", b"", False, "Message(msg_type='', payload_len=0)")
    with pytest.raises(ValueError, match="EOF|end of input"):
        e.to_json()
    m = Message("t")
    assert not m.is_stream and repr(m) == "Message(msg_type='t', payload_len=0)"
    for call, text in ((lambda: m.payload, NO_PAYLOAD), (m.to_json, NO_JSON), (m.stream_reader, NOT_STREAM)):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == text
    assert Message("t", None).is_stream is False


@pytest.mark.parametrize("payload, expected", [
    (b"\x00\xff", b"\x00\xff"), (bytearray(b"ab"), b"ab"), ([1, 2, 3], b"\x01\x02\x03"), ((255,), b"\xff"),
    (memoryview(b"xy"), b"xy"), (range(3), b"\x00\x01\x02"), ([], b""),
])
def test_payload_sequences(payload, expected):
    m = Message("t", payload)
    assert m.payload == expected
    assert repr(m) == f"Message(msg_type='t', payload_len={len(expected)})"


@pytest.mark.parametrize("args, error", [
    ((1,), TypeError), ((None,), TypeError), (("t", "text"), TypeError), (("t", 5), TypeError),
    (("t", [256]), OverflowError), (("t", [-1]), OverflowError), (("t", [1.5]), TypeError), ((), TypeError),
    (("t", b"", 1), TypeError),
])
def test_constructor_refusals(args, error):
    with pytest.raises(error):
        Message(*args)


def test_immutable():
    m = Message("t", b"x")
    for name in ("msg_type", "payload", "is_stream"):
        with pytest.raises(AttributeError):
            setattr(m, name, None)


def test_from_json_is_compact_and_sorted():
    m = Message.from_json("cmd", {"b": 1, "a": [True, None, 1.5]})
    assert m.msg_type == "cmd" and m.payload == b'{"a":[true,null,1.5],"b":1}'
    cases = [
        (None, b"null"), (False, b"false"), (2**64 - 1, b"18446744073709551615"), (-5, b"-5"),
        ((1, "x"), b'[1,"x"]'), (float("nan"), b"null"), (float("inf"), b"null"), ({3}, b"[3]"),
        (frozenset(), b"[]"), ("\u00fc\"", '"\u00fc\\""'.encode()), ({"\u00e9": 1, "z": 2}, '{"z":2,"\u00e9":1}'.encode()),
        (range(2), b"[0,1]"),
    ]
    for value, expected in cases:
        assert Message.from_json("t", value).payload == expected, value


@pytest.mark.parametrize("value, error", [
    (b"x", TypeError), (bytearray(b"x"), TypeError), (object(), TypeError), ({1: 2}, TypeError),
    (2**64, OverflowError), ([object()], TypeError),
])
def test_from_json_refusals(value, error):
    with pytest.raises(error):
        Message.from_json("t", value)
    with pytest.raises(TypeError, match="msg_type"):
        Message.from_json(1, {})


def nested(depth, leaf=None):
    value = leaf
    for _ in range(depth):
        value = [value] if value is not None else []
    return value


def test_from_json_depth_limit_matches_to_json():
    deepest = nested(512)
    m = Message.from_json("t", deepest)
    assert m.payload == b"[" * 512 + b"]" * 512
    assert m.to_json() == deepest
    for value in (nested(513), {"k": nested(512)}, (nested(512),)):
        with pytest.raises(ValueError, match="^nesting deeper than 512 levels$"):
            Message.from_json("t", value)


def test_from_json_refuses_cycles_and_deep_nesting_without_crashing(python_subprocess):
    # Run apart: before the checks existed these values ended the process.
    code = """
from korvane._core import Message
looped = {}
looped["self"] = looped
listed = [1]
listed.append({"x": listed})
deep = []
for _ in range(60_000):
    deep = [deep]
shared = [1]
print(Message.from_json("t", {"a": shared, "b": [shared, shared]}).payload.decode())
for value in (looped, listed, deep):
    try:
        Message.from_json("t", value)
    except ValueError as e:
        print(type(e).__name__, e)
"""
    result = python_subprocess(code)
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.splitlines() == [
        '{"a":[1],"b":[[1],[1]]}',
        "ValueError circular reference detected",
        "ValueError circular reference detected",
        "ValueError nesting deeper than 512 levels",
    ]


def test_to_json():
    m = Message("t", b'{"b": [1, 2.5, "x", null, true], "a": 9223372036854775808, "c": -1}')
    value = m.to_json()
    assert list(value) == ["a", "b", "c"]
    assert value == {"a": 2**63, "b": [1, 2.5, "x", None, True], "c": -1}
    assert type(value["a"]) is int
    with pytest.raises(ValueError, match="line 1, column"):
        Message("t", b"{nope").to_json()
    roundtrip = {"k": [1, {"n": None}], "s": "\u00fc"}
    assert Message.from_json("t", roundtrip).to_json() == roundtrip
    # A peer's payload nested deeper than the limit is refused, not walked until the stack runs out.
    value = Message("t", b"[" * 512 + b"]" * 512).to_json()
    for _ in range(511):
        (value,) = value
    assert value == []
    with pytest.raises(ValueError, match="^nesting deeper than 512 levels$"):
        Message("t", b"[" * 1_000_000 + b"]" * 1_000_000).to_json()


def test_sealed_message():
    assert SealedPyMessage.__doc__.startswith("Pickle-encoded Python object wrapper")
    assert SealedPyMessage.seal.__text_signature__ == "(obj)"
    assert SealedPyMessage.unseal.__doc__ == "Unseal (unpickle) the message back to a Python object"
    assert SealedPyMessage.data.__doc__ == "Get raw pickle bytes"
    value = {"a": [1, 2], "b": ("x", None)}
    s = SealedPyMessage.seal(value)
    assert s.data == pickle.dumps(value)
    assert repr(s) == f"SealedPyMessage(data_len={len(pickle.dumps(value))})"
    assert s.unseal() == value and s.unseal() is not s.unseal()
    assert SealedPyMessage.seal(obj=3).unseal() == 3
    with pytest.raises(TypeError):
        SealedPyMessage(b"x")
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        SealedPyMessage.seal(lambda: 1)


def test_native_objects_do_not_pickle():
    with pytest.raises(TypeError):
        pickle.dumps(Message("t"))
