import os
import subprocess
import sys

import pytest


def run_python(code: str, env_update: dict | None = None, drop: tuple = ()) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter, returning its completed process."""
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(env_update or {})
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60
    )


def thread_names() -> list[str]:
    """The names of this process's threads, as the system shows them."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except (FileNotFoundError, ProcessLookupError):  # ended while being looked at
            pass
    return names


@pytest.fixture
def python_subprocess():
    return run_python


class _Hooks:
    """The C entry points that test builds of _core export for these tests."""

    def __init__(self):
        import ctypes

        from korvane import _core

        lib = ctypes.PyDLL(_core.__file__)
        for name in ("encode", "decode", "reply_of", "actor_error", "hold_async_steps", "release_async_steps"):
            try:
                function = getattr(lib, f"korvane_test_{name}")
            except AttributeError:
                pytest.skip("the module was built without test hooks")
            function.argtypes = [ctypes.py_object]
            function.restype = ctypes.py_object
            setattr(self, name, function)


@pytest.fixture(scope="session")
def hooks():
    """encode(obj) -> Message; decode(Message) -> awaitable of the value;
    reply_of(StreamMessage) -> the stream Message an actor's reply makes of it;
    actor_error(exception) -> JSON of the ActorError it converts to;
    hold_async_steps(flag) -> how many steps of async generators are held
    (posted, listed for a give-up, not begun) while the flag is true;
    release_async_steps(None) begins those held."""
    return _Hooks()


def korvane_error(exc: BaseException) -> dict:
    """The JSON object of a RuntimeError raised for a system failure."""
    import json

    text = str(exc)
    marker = "__KORVANE_ERROR__:"
    assert isinstance(exc, RuntimeError) and text.startswith(marker), text
    return json.loads(text[len(marker):])


async def wait_for(predicate, timeout: float = 10.0):
    """Polls until predicate() is true; fails after the timeout."""
    import asyncio
    import time

    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "condition not met in time"
        await asyncio.sleep(0.01)


@pytest.fixture
async def node():
    """A node on the test's event loop, shut down afterwards."""
    import asyncio

    from korvane import ActorSystem, SystemConfig

    system = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    yield system
    await system.shutdown()


class Feed:
    """An actor whose receive returns an endless generator, async or not, of
    the numbers from 0 (each padded with `pad` bytes when `pad` is set), each
    step but the first taking `step` seconds. It keeps the generators it made
    (so only a close ends them), and records the order in which they end
    (their finally blocks and with exits) and its on_stop runs, and the
    threads they ran and closed on."""

    def __init__(self, is_async, step=0.0, pad=0):
        import threading

        self.is_async, self.step, self.pad = is_async, step, pad
        self.events = []
        self.produced = 0
        self.ran_on = set()
        self.closed_on = set()
        self.made = []
        # Set when a step that takes a while begins.
        self.in_step = threading.Event()

    def receive(self, msg):
        self.made.append(self.asynchronous() if self.is_async else self.plain())
        return self.made[-1]

    def on_stop(self):
        self.events.append("on_stop")

    def _item(self, i):
        import threading

        self.ran_on.add(threading.get_ident())
        self.produced += 1
        return (i, b"x" * self.pad) if self.pad else i

    def _closed(self):
        import threading

        self.closed_on.add(threading.get_ident())
        self.events.append("generator closed")

    def plain(self):
        import contextlib
        import itertools
        import time

        with contextlib.ExitStack() as stack:
            stack.callback(self.events.append, "with exited")
            try:
                for i in itertools.count():
                    if i and self.step:
                        self.in_step.set()
                        time.sleep(self.step)
                        self.events.append("step ended")
                    yield self._item(i)
            finally:
                self._closed()

    async def asynchronous(self):
        import asyncio
        import contextlib
        import itertools

        async def exited():
            await asyncio.sleep(0)
            self.events.append("with exited")

        async with contextlib.AsyncExitStack() as stack:
            stack.push_async_callback(exited)
            try:
                for i in itertools.count():
                    if i and self.step:
                        self.in_step.set()
                        await asyncio.sleep(self.step)
                        self.events.append("step ended")
                    yield self._item(i)
            finally:
                self._closed()


class Listing:
    """An actor that answers "list" with a listing of ten items (a generator,
    async or not), "wait" with the same once the test sets `gate`, and "feed"
    with an endless generator whose closing tells that a stop has begun."""

    def __init__(self, is_async):
        import threading

        self.is_async = is_async
        self.waiting = threading.Event()
        self.gate = threading.Event()
        self.feed_closed = threading.Event()
        self.began = 0
        self.finished = 0

    def receive(self, msg):
        if msg == "feed":
            return self.feed()
        if msg == "wait":
            self.waiting.set()
            self.gate.wait(30)
        return self.listing_async() if self.is_async else self.listing()

    def feed(self):
        import itertools

        try:
            yield from itertools.count()
        finally:
            self.feed_closed.set()

    def listing(self):
        self.began += 1
        yield from range(10)
        self.finished += 1

    async def listing_async(self):
        self.began += 1
        for i in range(10):
            yield i
        self.finished += 1


async def stop_while_replies_are_made(actor, ref, stop, queued=20):
    """A Listing asked (through `ref`) for a listing that finishes before the
    stop, held unread; for one whose receive is let go once `stop()` has
    begun; and for `queued` more behind it. How each ended (read_to_end), or
    ("ask failed", text)."""
    import asyncio

    before = (await ref.ask("list")).stream_reader()
    await wait_for(lambda: actor.finished == 1)
    feed = await ref.ask("feed")  # held unread: only the stop closes it
    during = asyncio.ensure_future(ref.ask("wait"))
    await wait_for(actor.waiting.is_set)
    behind = [asyncio.ensure_future(ref.ask("list")) for _ in range(queued)]
    stopping = asyncio.ensure_future(stop())
    await wait_for(actor.feed_closed.is_set)
    actor.gate.set()
    await asyncio.wait_for(stopping, 30)

    async def ended(reply):
        try:
            reader = (await asyncio.wait_for(reply, 10)).stream_reader()
        except RuntimeError as e:
            return "ask failed", str(e)
        return await asyncio.wait_for(read_to_end(reader), 10)

    del feed
    return (await asyncio.wait_for(read_to_end(before), 10), await ended(during),
            [await ended(reply) for reply in behind])


# What a Feed records when a stop ends its generator.
FEED_ENDED = ["generator closed", "with exited", "on_stop"]


def numbered(items):
    """The numbers of a Feed's items, padded or not."""
    return [item[0] if isinstance(item, tuple) else item for item in items]



class FeedReading:
    """A Feed's stream, asked for and its first item read; with `in_a_loop`,
    read on in a loop, which has gone past a stream's worth of items."""

    @classmethod
    async def start(cls, ref, in_a_loop):
        import asyncio

        self = cls()
        self.reader = (await ref.ask("go")).stream_reader()
        self.got = [await self.reader.__anext__()]
        self.loop = None
        if in_a_loop:

            async def read():
                _, self.end = await read_to_end(self.reader, self.got)

            self.loop = asyncio.ensure_future(read())
            await wait_for(lambda: len(self.got) > 100)
        return self

    async def finish(self, timeout):
        """Every item read, once the stream has ended; `end` tells how."""
        import asyncio

        if self.loop is not None:
            await asyncio.wait_for(self.loop, timeout)
        else:
            _, self.end = await asyncio.wait_for(read_to_end(self.reader, self.got), timeout)
        return self.got


async def read_all(reader):
    return [item async for item in reader]


async def read_to_end(reader, items=None):
    """The items of a stream (appended to `items` when given) and how it
    ended: None for its plain end, else the text of the error it ended with."""
    items = [] if items is None else items
    while True:
        try:
            items.append(await reader.__anext__())
        except StopAsyncIteration:
            return items, None
        except RuntimeError as e:
            ended = str(e)
            # An error item is the stream's last only when the end follows it.
            try:
                items.append(("after the error", await reader.__anext__()))
            except StopAsyncIteration:
                return items, ended
            except RuntimeError as again:
                items.append(("after the error", str(again)))
