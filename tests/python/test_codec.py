"""The payload codec: pickled and zero-copy payloads, single and streamed."""

import inspect
import os
import pickle
import struct

import pytest

from korvane._core import Message, ZeroCopyDescriptor

PICKLED, SINGLE, STREAM, CHUNK = "__sealed_py_message__", "__sealed_zerocopy_message__", "__zc_descriptor__", "__zc_chunk__"
FORCE_ERROR = "KORVANE_ZEROCOPY=force but object does not provide __zerocopy__"
HOOK_ERROR = "__zerocopy__ must return ZeroCopyDescriptor"
ENV = ("KORVANE_ZEROCOPY", "KORVANE_ZEROCOPY_STREAM_THRESHOLD", "KORVANE_ZEROCOPY_CHUNK_BYTES")


@pytest.fixture(autouse=True)
def clean_env(monkeypatch):
    for name in ENV:
        monkeypatch.delenv(name, raising=False)


class Zc:
    """An object offering a zero-copy form; counts the hook's calls."""

    def __init__(self, *buffers, **meta):
        self.buffers = buffers or (b"payload",)
        self.meta = meta
        self.calls = []

    def __zerocopy__(self, arg):
        self.calls.append(arg)
        return ZeroCopyDescriptor(list(self.buffers), **self.meta)

    def __reduce__(self):
        return (bytes, (b"pickled",))


async def read_all(message):
    return [item async for item in message.stream_reader()]


# --- ZeroCopyDescriptor ------------------------------------------------------------


def test_descriptor_surface():
    assert ZeroCopyDescriptor.__doc__ == "Descriptor object for optional zerocopy payload transport."
    assert str(inspect.signature(ZeroCopyDescriptor)) == \
        "(buffers, *, dtype=None, shape=None, strides=None, transport=None, checksum=None, version=1)"
    d = ZeroCopyDescriptor([b"x"])
    assert repr(d) == "ZeroCopyDescriptor(version=1, buffers=1, transport=None)"
    assert (d.dtype, d.shape, d.strides, d.transport, d.checksum, d.version) == (None,) * 5 + (1,)
    full = ZeroCopyDescriptor(buffers=[b"a", bytearray(b"bc"), memoryview(b"d"), 3, [1, 2]], dtype="f4",
                              shape=[2, 3], strides=(-12, 4), transport='s"m', checksum="c", version=2**32 - 1)
    assert full.buffers == [b"a", b"bc", b"d", b"\0\0\0", b"\x01\x02"]
    assert all(type(b) is bytes for b in full.buffers)
    assert full.buffers is not full.buffers
    assert (full.dtype, full.shape, full.strides, full.transport, full.checksum, full.version) == \
        ("f4", [2, 3], [-12, 4], 's"m', "c", 2**32 - 1)
    assert repr(full) == 'ZeroCopyDescriptor(version=4294967295, buffers=5, transport=Some("s\\"m"))'
    for name in ("buffers", "dtype", "shape", "strides", "transport", "checksum", "version"):
        assert getattr(ZeroCopyDescriptor, name).__doc__ == ""
        with pytest.raises(AttributeError):
            setattr(d, name, None)


def test_bytes_buffers_are_kept_as_given():
    class B(bytes):
        pass

    b = B(b"xy")
    assert ZeroCopyDescriptor([b]).buffers[0] is b


@pytest.mark.parametrize("args, kwargs, error, text", [
    (([],), {}, ValueError, "ZeroCopyDescriptor requires at least one buffer"),
    (("abc",), {}, TypeError, "buffers"),
    ((5,), {}, TypeError, "buffers"),
    ((["abc"],), {}, ValueError, "ZeroCopyDescriptor.buffers items must expose a contiguous Python buffer "
                                 "(bytes/bytearray/memoryview/tensor)"),
    (([b"x", object()],), {}, ValueError, "contiguous Python buffer"),
    (([-1],), {}, ValueError, "contiguous Python buffer"),
    (([b"x"],), {"version": 2**32}, OverflowError, ""),
    (([b"x"],), {"version": -1}, OverflowError, ""),
    (([b"x"],), {"shape": [-1]}, OverflowError, ""),
    (([b"x"],), {"shape": "ab"}, TypeError, "shape"),
    (([b"x"],), {"strides": [1.5]}, TypeError, "strides"),
    (([b"x"],), {"dtype": 1}, TypeError, "dtype"),
    (([b"x"],), {"transport": b"x"}, TypeError, "transport"),
    (([b"x"],), {"checksum": 1}, TypeError, "checksum"),
    (([b"x"],), {"version": "1"}, TypeError, "version"),
    (([b"x"], "f4"), {}, TypeError, "positional"),
    ((), {}, TypeError, "buffers"),
])
def test_descriptor_refusals(args, kwargs, error, text):
    with pytest.raises(error) as e:
        ZeroCopyDescriptor(*args, **kwargs)
    assert text in str(e.value)


# --- encoding choices -------------------------------------------------------------


@pytest.mark.parametrize("mode, expected", [
    (None, SINGLE), ("", SINGLE), ("auto", SINGLE), ("AUTO", SINGLE), ("yes", SINGLE), (" off", SINGLE),
    ("off", PICKLED), ("OFF", PICKLED), ("Off", PICKLED), ("force", SINGLE), ("FORCE", SINGLE),
])
def test_payload_mode(hooks, monkeypatch, mode, expected):
    if mode is not None:
        monkeypatch.setenv("KORVANE_ZEROCOPY", mode)
    obj = Zc()
    assert hooks.encode(obj).msg_type == expected
    assert obj.calls == ([] if expected == PICKLED else [None])


def test_plain_objects_by_mode(hooks, monkeypatch):
    assert hooks.encode({"a": 1}).msg_type == PICKLED
    assert hooks.encode({"a": 1}).payload == pickle.dumps({"a": 1})
    monkeypatch.setenv("KORVANE_ZEROCOPY", "force")
    with pytest.raises(ValueError) as e:
        hooks.encode({"a": 1})
    assert str(e.value) == FORCE_ERROR


class RaisingLookup:
    def __getattr__(self, name):
        if name == "__zerocopy__":
            raise KeyError("boom")
        raise AttributeError(name)


class NotCallable:
    __zerocopy__ = 5


class ReturnsNone:
    def __zerocopy__(self, _):
        return None


class HookRaises:
    def __zerocopy__(self, _):
        raise LookupError("from hook")


@pytest.mark.parametrize("obj", [RaisingLookup(), NotCallable()])
def test_unusable_hooks(hooks, monkeypatch, obj):
    assert hooks.encode(obj).msg_type == PICKLED
    monkeypatch.setenv("KORVANE_ZEROCOPY", "force")
    with pytest.raises(ValueError, match="force but object"):
        hooks.encode(obj)


@pytest.mark.parametrize("mode", ["auto", "force"])
def test_failing_hooks(hooks, monkeypatch, mode):
    monkeypatch.setenv("KORVANE_ZEROCOPY", mode)
    with pytest.raises(ValueError) as e:
        hooks.encode(ReturnsNone())
    assert str(e.value) == HOOK_ERROR
    with pytest.raises(LookupError, match="from hook"):
        hooks.encode(HookRaises())


def test_pickling_errors_pass_through(hooks):
    with pytest.raises((pickle.PicklingError, AttributeError, TypeError)):
        hooks.encode(lambda: 1)


@pytest.mark.parametrize("setting, threshold", [
    (None, 65536), ("64k", 65536), ("-1", 65536), ("", 65536), ("+100", 100), ("100", 100), (" 100", 65536),
    ("0", 0), ("18446744073709551616", 65536),
])
def test_stream_threshold(hooks, monkeypatch, setting, threshold):
    if setting is not None:
        monkeypatch.setenv("KORVANE_ZEROCOPY_STREAM_THRESHOLD", setting)
    if threshold > 0:
        assert hooks.encode(Zc(b"x" * (threshold - 1))).msg_type == SINGLE
    assert hooks.encode(Zc(b"x" * threshold)).msg_type == STREAM
    assert hooks.encode(Zc(b"x" * (threshold // 2), b"y" * (threshold - threshold // 2))).msg_type == STREAM


@pytest.mark.parametrize("setting, chunk", [
    (None, 1048576), ("0", 4096), ("100", 4096), ("4096", 4096), ("4097", 4097), ("1MB", 1048576),
])
async def test_chunk_size(hooks, monkeypatch, setting, chunk):
    monkeypatch.setenv("KORVANE_ZEROCOPY_STREAM_THRESHOLD", "0")
    if setting is not None:
        monkeypatch.setenv("KORVANE_ZEROCOPY_CHUNK_BYTES", setting)
    items = await read_all(hooks.encode(Zc(b"z" * (2 * chunk + 1))))
    assert [i.msg_type for i in items] == [STREAM, CHUNK, CHUNK, CHUNK]
    assert [len(i.payload) for i in items[1:]] == [chunk, chunk, 1]


async def test_stream_items_follow_buffers(hooks, monkeypatch):
    monkeypatch.setenv("KORVANE_ZEROCOPY_STREAM_THRESHOLD", "0")
    monkeypatch.setenv("KORVANE_ZEROCOPY_CHUNK_BYTES", "4096")
    items = await read_all(hooks.encode(Zc(b"a" * 10000, b"", b"b" * 5000)))
    assert items[0].msg_type == STREAM
    assert [len(i.payload) for i in items[1:]] == [4096, 4096, 1808, 4096, 904]
    assert b"".join(i.payload for i in items[1:]) == b"a" * 10000 + b"b" * 5000


# --- round trips ------------------------------------------------------------------


@pytest.mark.parametrize("value", [None, 0, 2**200, "text", b"\x00bytes", [1, {"a": (2, 3.5)}], {1, 2},
                                   Message, ValueError("x").args])
async def test_pickled_round_trip(hooks, value):
    message = hooks.encode(value)
    assert message.msg_type == PICKLED
    assert await hooks.decode(message) == value


# Small scalar values are pickled and read back without the pickle module: the
# payload must be pickle's own, and every pickle of them must read as pickle
# reads it. The table sits on the edges of each form.
SCALARS = [None, True, False, 0, 255, 256, 65535, 65536, -1, -(2**31), 2**31 - 1, 2**31, -(2**31) - 1, 2**40,
           2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 0.0, -0.0, 1.5, -2.5e300, float("inf"), float("nan"), 5e-324,
           "", "é€😀", "x" * 255, "é" * 128, "x" * 256, "\ud800", b"", b"\x00\xff", b"x" * 255, b"x" * 256]


def same(a, b):
    return type(a) is type(b) and repr(a) == repr(b)


@pytest.mark.parametrize("value", SCALARS, ids=lambda v: repr(v)[:12])
async def test_scalar_pickles(hooks, value):
    assert hooks.encode(value).payload == pickle.dumps(value)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert same(await hooks.decode(Message(PICKLED, pickle.dumps(value, protocol=protocol))), value)


@pytest.mark.parametrize("size", [65535, 65536, 65537, 1 << 20])
async def test_large_bytes_pickles_are_pickles_own(hooks, size):
    # Large bytes are pickled without the pickle module: the payload must still be pickle's own.
    value = bytes(range(256)) * (size // 256) + b"x" * (size % 256)
    assert hooks.encode(value).payload == pickle.dumps(value)
    assert await hooks.decode(hooks.encode(value)) == value
    assert hooks.encode(bytearray(value)).payload == pickle.dumps(bytearray(value))


async def test_large_received_bytes_are_reused_only_once_nobody_holds_them(hooks):
    value = bytes(range(256)) * 8192  # 2 MiB
    other = bytes(reversed(value))
    first = await hooks.decode(hooks.encode(value))
    assert first == value
    hash(first)  # cached in the object
    where = id(first)
    del first
    second = await hooks.decode(hooks.encode(other))
    assert id(second) == where
    assert second == other and hash(second) == hash(bytes(other))
    third = await hooks.decode(hooks.encode(value))
    assert id(third) != where
    assert second == other and third == value


@pytest.mark.parametrize("payload", [
    pickle.dumps(5) + b"trailing",
    pickle.dumps("abc") + b".",
    b"\x80\x04\x95\x03\x00\x00\x00\x00\x00\x00\x00K\x05.",  # a frame around a short body
    b"\x80\x04\x95\x09\x00\x00\x00\x00\x00\x00\x00K\x05.",  # a frame beyond the payload
    b"\x80\x04K\x05",  # no stop
    b"\x80\x04",
    b"\x80\x04\x8c\x05ab\x94.",  # a count beyond the payload
    b"\x80\x04\x8c\x02\xff\xfe\x94.",  # not UTF-8
    b"\x80\x04C\x01a.",  # no memo entry
    b"\x80\x04\x8a\x00.",  # a long of no bytes
    b"\x80\x04\x8a\x09\x00\x00\x00\x00\x00\x00\x00\x00\x01.",  # a long beyond 64 bits
    b"\x80\x04\x8a\x02\xff\x7f.",
    b"\x80\x04\x8a\x01\x80.",
    b"\x80\x03K\x05.",  # another protocol's header
    # the large bytes form, exact and near it
    b"\x80\x04B" + struct.pack("<I", 70000) + b"y" * 70000 + b"\x94.",
    b"\x80\x04B" + struct.pack("<I", 69999) + b"y" * 70000 + b"\x94.",  # a count short of the payload
    b"\x80\x04B" + struct.pack("<I", 70001) + b"y" * 70000 + b"\x94.",  # a count beyond it
    b"\x80\x04B" + struct.pack("<I", 70000) + b"y" * 70000 + b".",  # no memo entry
    b"\x80\x04B" + struct.pack("<I", 70000) + b"y" * 70000 + b"\x94.x",  # trailing
    b"\x80\x03B" + struct.pack("<I", 70000) + b"y" * 70000 + b"\x94.",  # another protocol's header
])
async def test_payloads_near_the_scalar_forms(hooks, payload):
    try:
        expected = pickle.loads(payload)
    except Exception as e:  # noqa: BLE001 - the decoder must fail the same way
        with pytest.raises(type(e)):
            await hooks.decode(Message(PICKLED, payload))
    else:
        assert same(await hooks.decode(Message(PICKLED, payload)), expected)


@pytest.mark.parametrize("threshold", [None, "0"])
@pytest.mark.parametrize("buffers", [(b"payload",), (b"", b"x" * 70000, b""), (b"",), (bytes(range(256)) * 300,)])
async def test_zero_copy_round_trip(hooks, monkeypatch, threshold, buffers):
    if threshold is not None:
        monkeypatch.setenv("KORVANE_ZEROCOPY_STREAM_THRESHOLD", threshold)
    monkeypatch.setenv("KORVANE_ZEROCOPY_CHUNK_BYTES", "5000")
    meta = dict(dtype="u8", shape=[3, 2**64 - 1], strides=[-(2**63), 2**63 - 1], transport="t", checksum="c",
                version=9)
    message = hooks.encode(Zc(*buffers, **meta))
    total = sum(map(len, buffers))
    assert message.msg_type == (STREAM if threshold == "0" or total >= 65536 else SINGLE)
    d = await hooks.decode(message)
    assert isinstance(d, ZeroCopyDescriptor)
    assert d.buffers == list(buffers)
    assert (d.dtype, d.shape, d.strides, d.transport, d.checksum, d.version) == \
        ("u8", [3, 2**64 - 1], [-(2**63), 2**63 - 1], "t", "c", 9)


@pytest.mark.parametrize("threshold", [None, str(1 << 40)])
async def test_large_payloads_in_a_row(hooks, monkeypatch, threshold):
    # Memory of a decoded payload serves the next encoding: nothing of one
    # payload may show in the next.
    if threshold is not None:
        monkeypatch.setenv("KORVANE_ZEROCOPY_STREAM_THRESHOLD", threshold)
    for fill in (1, 2, 3):
        buffers = (bytes([fill]) * (5 << 20), os.urandom(3 << 20), bytes([fill]) * 1000)
        d = await hooks.decode(hooks.encode(Zc(*buffers)))
        assert d.buffers == list(buffers)
        pickled = bytes([fill]) * (4 << 20)
        assert await hooks.decode(hooks.encode(pickled)) == pickled


async def test_other_messages_decode_as_messages(hooks):
    for message in (Message("", b"raw"), Message(CHUNK, b"x"), Message(STREAM, b"x"), Message.empty()):
        decoded = await hooks.decode(message)
        assert type(decoded) is Message
        assert (decoded.msg_type, decoded.payload) == (message.msg_type, message.payload)


def header(lengths, *, count=None):
    out = struct.pack("<IQQ", 1, len(lengths) if count is None else count, len(lengths))
    out += b"".join(struct.pack("<Q", n) for n in lengths)
    return out + b"\x00" * 5


def single(head, data=b"", head_len=None):
    return Message(SINGLE, struct.pack("<I", len(head) if head_len is None else head_len) + head + data)


async def test_single_payload_edges(hooks):
    d = await hooks.decode(single(header([2, 0, 1]), b"abc" + b"ignored"))
    assert d.buffers == [b"ab", b"", b"c"] and d.version == 1
    # The declared count is not compared with the lengths.
    d = await hooks.decode(single(header([1], count=7), b"x"))
    assert d.buffers == [b"x"]
    # Bytes after the last field of the header are ignored.
    d = await hooks.decode(single(header([1]) + b"junk", b"x"))
    assert d.buffers == [b"x"]


@pytest.mark.parametrize("message, text", [
    (Message(SINGLE, b"\x01\x00\x00"), "Zerocopy payload too short"),
    (Message(SINGLE, b""), "Zerocopy payload too short"),
    (single(header([1]), head_len=10_000), "Zerocopy payload truncated"),
    (single(header([1]), head_len=2**32 - 1), "Zerocopy payload truncated"),
    (single(header([4]), b"abc"), "Zerocopy payload truncated"),
    (single(header([2**64 - 1, 2]), b"abc"), "Zerocopy payload truncated"),
    (single(header([2**63, 2**63, 1]), b"abc"), "Zerocopy payload truncated"),
    (single(header([1])[:-5][:12]), None),  # header cut inside its fields
    (single(struct.pack("<IQQ", 1, 1, 2**61)), None),  # a count the header bytes cannot hold
])
async def test_hostile_single_payloads(hooks, message, text):
    with pytest.raises(ValueError) as e:
        await hooks.decode(message)
    if text is not None:
        assert str(e.value) == text


async def test_encoding_reads_the_environment_each_time(hooks, monkeypatch):
    monkeypatch.setenv("KORVANE_ZEROCOPY", "off")
    assert hooks.encode(Zc()).msg_type == PICKLED
    monkeypatch.setenv("KORVANE_ZEROCOPY", "auto")
    assert hooks.encode(Zc()).msg_type == SINGLE
    monkeypatch.setenv("KORVANE_ZEROCOPY_STREAM_THRESHOLD", "1")
    assert hooks.encode(Zc()).msg_type == STREAM
