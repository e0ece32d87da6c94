"""StreamMessage, StreamWriter and StreamReader, and the awaitables under them."""

import asyncio
import inspect
import threading
import time

import pytest

from korvane._core import Message, StreamMessage, StreamReader, StreamWriter


@pytest.fixture
def pipe(hooks):
    """make(buffer_size) -> (writer, stream Message) joined as an actor's reply joins them."""

    def make(buffer_size=32, msg_type="chunk"):
        stream, writer = StreamMessage.create(msg_type, buffer_size)
        return writer, hooks.reply_of(stream)

    return make


async def read_all(reader):
    return [item async for item in reader]


def test_surface():
    assert StreamMessage.__doc__ == ("Streaming message for returning stream responses from Python actors.\n\n"
                                     "Now uses `Message` stream, allowing heterogeneous message types in the stream.")
    assert StreamWriter.__doc__.startswith("Stream writer for producing streaming responses.\n\n")
    assert StreamMessage.create.__text_signature__ == "(msg_type, buffer_size=32)"
    assert StreamMessage.create.__doc__.startswith("Create a new streaming message with a writer.\n\n")
    signatures = {StreamWriter.write: "($self, obj)", StreamWriter.close: "($self)",
                  StreamWriter.error: "($self, msg)", StreamReader.cancel: "($self)"}
    for method, signature in signatures.items():
        assert method.__text_signature__ == signature
    assert StreamWriter.close.__doc__ == "Close the stream normally"
    assert StreamWriter.error.__doc__ == "Close the stream with an error"
    assert StreamReader.cancel.__doc__ == "Cancel the stream"
    assert StreamWriter.write.__doc__.startswith("Write any Python object to the stream (auto pickle)\n\n")
    for cls in (StreamMessage, StreamWriter, StreamReader):
        with pytest.raises(TypeError):
            cls()
    stream, writer = StreamMessage.create("chunk")
    assert (stream.msg_type, repr(stream), repr(writer)) == \
        ("chunk", "StreamMessage(default_msg_type='chunk')", "StreamWriter()")
    stream, _ = StreamMessage.create(msg_type="x", buffer_size=1)
    assert stream.msg_type == "x"


@pytest.mark.parametrize("args, error", [
    (("t", 0), ValueError), (("t", -1), OverflowError), ((1,), TypeError), (("t", "1"), TypeError),
    ((), TypeError), (("t", 1.0), TypeError),
])
def test_create_refusals(args, error):
    with pytest.raises(error):
        StreamMessage.create(*args)


async def test_write_close_read(pipe):
    writer, message = pipe()
    assert message.is_stream and message.msg_type == "chunk" and repr(message) == "Message(msg_type='chunk', stream=True)"
    reader = message.stream_reader()
    assert repr(reader) == "StreamReader()" and reader.__aiter__() is reader
    values = [1, {"two": 2}, [3.0]]
    for v in values:
        assert await writer.write(v) is None
    assert await writer.close() is None
    assert await read_all(reader) == values
    for _ in range(2):
        with pytest.raises(StopAsyncIteration) as e:
            await reader.__anext__()
        assert str(e.value) == "Stream already consumed"
    with pytest.raises(StopAsyncIteration) as e:
        await message.stream_reader().__anext__()
    assert str(e.value) == "Stream already consumed"


async def test_error_item_then_end(pipe):
    writer, message = pipe()
    reader = message.stream_reader()
    await writer.write("a")
    await writer.write("b")
    await writer.error("boom")
    assert await reader.__anext__() == "a"
    assert await reader.__anext__() == "b"
    with pytest.raises(RuntimeError) as e:
        await reader.__anext__()
    assert str(e.value) == "Runtime error: boom"
    with pytest.raises(StopAsyncIteration) as e:
        await reader.__anext__()
    assert str(e.value) == ""


async def test_closed_writer(pipe):
    writer, message = pipe()
    await writer.close()
    with pytest.raises(RuntimeError) as e:
        await writer.write(1)
    assert str(e.value) == "Writer already closed"
    await writer.close()
    await writer.error("late")
    assert await read_all(message.stream_reader()) == []


async def test_cancelled_reader(pipe):
    writer, message = pipe()
    reader = message.stream_reader()
    await writer.write(1)
    assert await reader.cancel() is None
    assert await reader.cancel() is None
    with pytest.raises(RuntimeError) as e:
        await writer.write(2)
    assert str(e.value) == "Stream closed"
    await writer.error("dropped")
    with pytest.raises(StopAsyncIteration) as e:
        await reader.__anext__()
    assert str(e.value) == "Stream already consumed"


async def test_released_stream_message(hooks):
    stream, writer = StreamMessage.create("t")
    del stream
    with pytest.raises(RuntimeError, match="^Stream closed$"):
        await writer.write(1)


async def test_full_channel_holds_the_writer(pipe):
    writer, message = pipe(buffer_size=1)
    reader = message.stream_reader()
    await writer.write(1)
    second = asyncio.ensure_future(writer.write(2))
    await asyncio.sleep(0.05)
    assert not second.done()
    assert await reader.__anext__() == 1
    await asyncio.wait_for(second, 10)
    assert await reader.__anext__() == 2


async def test_cancelled_write_sends_nothing(pipe):
    writer, message = pipe(buffer_size=1)
    reader = message.stream_reader()
    await writer.write(1)
    blocked = asyncio.ensure_future(writer.write(2))
    await asyncio.sleep(0.01)
    blocked.cancel()
    with pytest.raises(asyncio.CancelledError):
        await blocked
    # The close waits behind the cancelled write, which nothing but the
    # cancellation can end: nobody reads meanwhile.
    await asyncio.wait_for(writer.close(), 10)
    assert await read_all(reader) == [1]


async def cancelled_writes_are_never_sent(pipe, room_first, rounds=40):
    # The race of a producer that retries after wait_for: the write is
    # cancelled, and room appears (or was there all along) before the
    # cancellation could reach the write's task. Whatever wins, a write whose
    # awaitable raised CancelledError must not reach the reader.
    for round_ in range(rounds):
        writer, message = pipe(buffer_size=1)
        reader = message.stream_reader()
        if room_first:
            await writer.write("first")
            blocked = asyncio.ensure_future(writer.write("cancelled"))
            await asyncio.sleep(0)
            await asyncio.sleep(0)
            blocked.cancel()
            # Room, taken on a runtime thread before the loop has even run the
            # future's cancellation callbacks.
            taken = asyncio.ensure_future(reader.__anext__())
        else:
            blocked = writer.write("cancelled")
            blocked.cancel()
        with pytest.raises(asyncio.CancelledError):
            await blocked
        if room_first:
            assert await asyncio.wait_for(taken, 10) == "first"
        rest = asyncio.ensure_future(read_all(reader))
        await asyncio.wait_for(writer.write("after"), 10)
        await asyncio.wait_for(writer.close(), 10)
        assert await asyncio.wait_for(rest, 10) == ["after"], round_


@pytest.mark.parametrize("room_first", [True, False], ids=["room-made-at-once", "room-never-needed"])
async def test_a_write_that_raised_cancelled_is_never_sent(pipe, room_first):
    await cancelled_writes_are_never_sent(pipe, room_first)


def test_a_write_that_raised_cancelled_is_never_sent_from_another_threads_loop(pipe):
    # A loop outside the main thread is reached another way.
    failures = []

    def run():
        try:
            for room_first in (True, False):
                asyncio.run(cancelled_writes_are_never_sent(pipe, room_first, rounds=20))
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(60)
    assert not thread.is_alive()
    if failures:
        raise failures[0]


async def test_items_written_before_the_reply(hooks):
    stream, writer = StreamMessage.create("t", 3)
    for v in "abc":
        await writer.write(v)
    message = hooks.reply_of(stream)
    with pytest.raises(RuntimeError, match="already consumed"):
        hooks.reply_of(stream)
    await writer.close()
    assert await read_all(message.stream_reader()) == ["a", "b", "c"]


async def test_message_objects_are_pickled_and_refused():
    _, writer = StreamMessage.create("t")
    with pytest.raises(TypeError):
        writer.write(Message("t", b"x"))


async def test_two_readers_share_one_stream(pipe):
    writer, message = pipe()
    first, second = message.stream_reader(), message.stream_reader()
    for v in range(6):
        await writer.write(v)
    await writer.close()
    got = [await first.__anext__(), await second.__anext__(), await first.__anext__()]
    got += await read_all(second)
    assert sorted(got) == list(range(6)) and got == list(range(6))
    with pytest.raises(StopAsyncIteration):
        await first.__anext__()


async def test_released_writer_ends_the_stream(pipe):
    writer, message = pipe()
    await writer.write(1)
    await writer.write(2)
    del writer
    assert await asyncio.wait_for(read_all(message.stream_reader()), 10) == [1, 2]


def test_released_writer_is_logged(python_subprocess):
    code = (
        "import asyncio, ctypes\n"
        "from korvane import _core\n"
        "f = ctypes.PyDLL(_core.__file__).korvane_test_reply_of\n"
        "f.argtypes = [ctypes.py_object]; f.restype = ctypes.py_object\n"
        "async def main():\n"
        "    stream, writer = _core.StreamMessage.create('t')\n"
        "    message = f(stream)\n"
        "    await writer.write(1)\n"
        "    del writer\n"
        "    print([x async for x in message.stream_reader()])\n"
        "asyncio.run(main())\n"
    )
    out = python_subprocess(code, {"KORVANE_INIT_TRACING": "1"})
    assert out.returncode == 0, out.stderr
    assert "[1]" in out.stdout
    assert "WARN" in out.stdout and "Stream writer released without close" in out.stdout


async def test_cancelled_read_takes_nothing(pipe):
    writer, message = pipe()
    reader = message.stream_reader()
    waiting = asyncio.ensure_future(reader.__anext__())
    await asyncio.sleep(0.01)
    waiting.cancel()
    with pytest.raises(asyncio.CancelledError):
        await waiting
    await writer.write("kept")
    assert await asyncio.wait_for(reader.__anext__(), 10) == "kept"


async def test_reads_cancelled_at_any_moment_lose_nothing(pipe):
    # Each read is cancelled at a different point of its way: waiting for the
    # lock, waiting for the item, or after taking it. An item is either
    # delivered to its read or kept for the next one, never lost or doubled.
    # At least `least` items whatever the load (each point many times), up to
    # `most` while the time given lasts.
    least, most = 80, 300
    writer, message = pipe(buffer_size=most)
    reader = message.stream_reader()
    got = []
    deadline = time.monotonic() + 2
    count = 0
    while count < most and (count < least or time.monotonic() < deadline):
        i = count
        count += 1
        await writer.write(i)
        read = reader.__anext__()
        for _ in range(i % 4):
            await asyncio.sleep(0)
        if not read.cancel():
            got.append(read.result())
        else:
            with pytest.raises(asyncio.CancelledError):
                await read
    await writer.close()
    got += await asyncio.wait_for(read_all(reader), 30)
    assert got == list(range(count))


async def test_awaitables_need_a_running_loop_only_when_called(pipe):
    writer, message = pipe()
    result = {}

    def call_without_loop():
        try:
            writer.write(1)
        except RuntimeError as e:
            result["error"] = str(e)

    thread = threading.Thread(target=call_without_loop)
    thread.start()
    thread.join()
    assert result["error"] == "no running event loop"


async def test_context_of_the_caller_is_kept(pipe):
    import contextvars

    var = contextvars.ContextVar("var", default="unset")
    writer, message = pipe()
    var.set("caller")
    seen = []
    future = writer.write(1)
    future.add_done_callback(lambda f: seen.append(var.get()))
    await future
    assert seen == ["caller"]


def test_daemon_threads_inside_calls_at_exit(python_subprocess):
    # Daemon threads keep streams busy while the interpreter exits: runtime
    # threads must not take the interpreter lock once Python is shutting down.
    code = (
        "import asyncio, ctypes, threading, os\n"
        "from korvane import _core\n"
        "f = ctypes.PyDLL(_core.__file__).korvane_test_reply_of\n"
        "f.argtypes = [ctypes.py_object]; f.restype = ctypes.py_object\n"
        "class Z:\n"
        "    def __zerocopy__(self, _):\n"
        "        return _core.ZeroCopyDescriptor([b'x' * 200000])\n"
        "started = threading.Barrier(5)\n"
        "async def churn():\n"
        "    started.wait()\n"
        "    while True:\n"
        "        stream, writer = _core.StreamMessage.create('t', 2)\n"
        "        reader = f(stream).stream_reader()\n"
        "        for i in range(50):\n"
        "            await writer.write(i if i % 10 else Z())\n"
        "            await reader.__anext__()\n"
        "for _ in range(4):\n"
        "    threading.Thread(target=lambda: asyncio.run(churn()), daemon=True).start()\n"
        "started.wait()\n"
        "print('exiting')\n"
    )
    for _ in range(3):
        out = python_subprocess(code)
        assert out.returncode == 0, out.stderr
        assert out.stdout.strip() == "exiting"
