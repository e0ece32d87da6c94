"""Python objects as actors: what their methods return, raise and stream."""

import asyncio
import inspect
import os
import sqlite3
import sys
import threading
import weakref

import pytest
from conftest import korvane_error, thread_names, wait_for

from korvane import ActorId, Message, StreamMessage, ZeroCopyDescriptor


class Returns:
    """receive returns whatever the factory makes of the message."""

    def __init__(self, make):
        self.make = make

    def receive(self, msg):
        return self.make(msg)


class AsyncReturns(Returns):
    async def receive(self, msg):
        await asyncio.sleep(0)
        return self.make(msg)


def gen(items, fail=None):
    def make(_):
        yield from items
        if fail is not None:
            raise fail
    return make


class Unpicklable:
    def __reduce__(self):
        raise TypeError("cannot pickle this")


async def read_all(message):
    """Every item of a stream reply, with an error item as ("error", text)."""
    items = []
    reader = message.stream_reader()
    while True:
        try:
            items.append(await reader.__anext__())
        except StopAsyncIteration:
            return items
        except RuntimeError as e:
            items.append(("error", str(e)))


async def test_single_replies(node):
    cases = [
        ("a value comes back unpickled", lambda m: {"n": m}, {"n": 7}),
        ("a tuple is one value", lambda m: (m, m), (7, 7)),
        ("a list is not streamed", lambda m: [m, m], [7, 7]),
    ]
    for label, make, expected in cases:
        for cls in (Returns, AsyncReturns):
            ref = await node.spawn(cls(make))
            assert await ref.ask(7) == expected, (label, cls)


async def test_none_and_message_replies(node):
    ref = await node.spawn(Returns(lambda m: None))
    reply = await ref.ask(1)
    assert isinstance(reply, Message) and (reply.msg_type, reply.payload) == ("", b"")
    ref = await node.spawn(AsyncReturns(lambda m: Message("typed", b"\x01\x02")))
    reply = await ref.ask(1)
    assert (reply.msg_type, reply.payload) == ("typed", b"\x01\x02")
    ref = await node.spawn(Returns(lambda m: Message("bare")))
    assert (await ref.ask(1)).payload == b""


async def test_generator_replies(node):
    cases = [
        ("three items", gen([1, 2, 3]), [1, 2, 3]),
        ("empty", gen([]), []),
        ("raises after two", gen([1, 2], ValueError("x")), [1, 2, ("error", "Runtime error: Generator error: ValueError: x")]),
    ]
    for label, make, expected in cases:
        ref = await node.spawn(Returns(make))
        reply = await ref.ask(None)
        assert reply.is_stream and reply.msg_type == "__sealed_py_message__", label
        assert await read_all(reply) == expected, label


@pytest.mark.timeout(300)
async def test_backlog_then_long_stream(node):
    # A backlog of asks is worked through in order while the event loop keeps
    # running, and a generator that follows it (longer than the stream's
    # buffer) is drained without the interpreter lock while its reader, on
    # this loop, needs the lock to read. The backlog is over twice the
    # mailbox (256): most asks wait for room. Each ask takes a few hand-offs
    # between threads, tens of milliseconds apiece on a loaded machine, hence
    # the time given.
    backlog = 600
    seen = []

    class Recorder:
        def receive(self, msg):
            seen.append(msg)
            return (i for i in range(200)) if msg == "stream" else msg

    ref = await node.spawn(Recorder())
    ticks = 0

    async def ticker():
        nonlocal ticks
        while True:
            ticks += 1
            await asyncio.sleep(0)

    ticking = asyncio.create_task(ticker())
    try:
        assert await asyncio.gather(*(ref.ask(i) for i in range(backlog))) == list(range(backlog))
        assert seen == list(range(backlog)) and ticks > 0
        assert await read_all(await ref.ask("stream")) == list(range(200))
    finally:
        ticking.cancel()


async def test_tells_and_asks_keep_their_order(node):
    # Tells and asks from one thread reach the actor in the order they were made.
    seen = []

    class Recorder:
        def receive(self, msg):
            seen.append(msg)
            return msg

    ref = await node.spawn(Recorder())
    # The last call (300) is an ask: its answer comes once every earlier
    # message has been received, tells included.
    await asyncio.gather(*(ref.tell(i) if i % 3 else ref.ask(i) for i in range(301)))
    assert seen == list(range(301))


async def test_unencodable_generator_item(node):
    for cls in (Returns, AsyncReturns):
        ref = await node.spawn(cls(lambda m: gen([1, 2, Unpicklable(), 4])(m)))
        items = await read_all(await ref.ask(None))
        assert items[:2] == [1, 2]
        assert len(items) == 3 and items[2][0] == "error", items
        assert items[2][1].startswith("Runtime error: Generator error: TypeError: cannot pickle this")


class AsyncGen:
    def __init__(self, fail=None):
        self.fail = fail

    async def receive(self, n):
        for i in range(n):
            await asyncio.sleep(0)
            yield i
        if self.fail:
            raise self.fail


async def test_async_generator_replies(node):
    ref = await node.spawn(AsyncGen())
    assert await read_all(await ref.ask(4)) == [0, 1, 2, 3]
    ref = await node.spawn(AsyncGen(KeyError("k")))
    assert await read_all(await ref.ask(1)) == [0, ("error", "Runtime error: Generator error: KeyError: 'k'")]


async def test_coroutine_returning_a_generator_is_drained(node):
    ref = await node.spawn(AsyncReturns(gen([5, 6])))
    assert await read_all(await ref.ask(None)) == [5, 6]


async def test_stream_message_reply_is_handed_over_once(node):
    stream, writer = StreamMessage.create("chunks")
    ref = await node.spawn(Returns(lambda m: stream))
    reply = await ref.ask(None)
    assert reply.is_stream and reply.msg_type == "chunks"
    await writer.write("a")
    await writer.close()
    assert await read_all(reply) == ["a"]
    with pytest.raises(RuntimeError) as e:
        await ref.ask(None)
    err = korvane_error(e.value)
    assert err["category"] == "actor"
    assert "StreamMessage receiver already consumed" in err["error"]["error"]


async def test_only_coroutines_are_awaited(node):
    # A future is an awaitable but not a coroutine: it is encoded, and futures
    # cannot be pickled.
    ref = await node.spawn(Returns(lambda m: asyncio.get_event_loop().create_future()))
    with pytest.raises(RuntimeError) as e:
        await ref.ask(None)
    assert korvane_error(e.value)["category"] == "actor"


async def test_receive_errors_become_actor_errors(node):
    class Coded(Exception):
        def __init__(self):
            super().__init__("coded")
            self.code, self.message = 409, "conflict"

    cases = [
        (ValueError("bad"), {"type": "business", "code": 400, "message": "ValueError: bad"}),
        (Coded(), {"type": "business", "code": 409, "message": "conflict"}),
        (asyncio.TimeoutError(), {"type": "timeout", "operation": "python_operation", "duration_ms": 0}),
        (OSError("disk"), {"type": "system", "error": "OSError: disk", "recoverable": True}),
    ]

    def raiser(exc):
        def make(_):
            raise exc
        return make

    for exc, expected in cases:
        for cls in (Returns, AsyncReturns):
            ref = await node.spawn(cls(raiser(exc)))
            with pytest.raises(RuntimeError) as e:
                await ref.ask(None)
            assert korvane_error(e.value) == {"category": "actor", "error": expected}, (exc, cls)

    class NoReceive:
        pass

    ref = await node.spawn(NoReceive())
    with pytest.raises(RuntimeError) as e:
        await ref.ask(1)
    error = korvane_error(e.value)["error"]
    assert error["code"] == 400 and error["message"].startswith("AttributeError")


async def test_cancelled_receive_fails_its_ask_and_the_actor_goes_on(node):
    class CancelsItself:
        async def receive(self, msg):
            if msg == "cancel":
                asyncio.current_task().cancel()
                await asyncio.sleep(0)
            return msg

    ref = await node.spawn(CancelsItself())
    asks = [ref.ask("a"), ref.ask("cancel"), ref.ask("b")]
    results = await asyncio.gather(*asks, return_exceptions=True)
    assert results[0] == "a" and results[2] == "b"
    assert isinstance(results[1], RuntimeError) and korvane_error(results[1])["category"] == "actor"


class Lifecycle:
    """Records its hooks in a shared list."""

    def __init__(self, log, fail_start=False, async_hooks=False, fail_stop=False):
        self.log, self.fail_start, self.fail_stop = log, fail_start, fail_stop
        if async_hooks:
            self.on_start, self.on_stop = self._async_start, self._async_stop

    def on_start(self, actor_id):
        self.log.append(("start", actor_id))
        if self.fail_start:
            raise RuntimeError("no start")

    def on_stop(self):
        self.log.append("stop")
        if self.fail_stop:
            raise ValueError("no stop")

    async def _async_start(self, actor_id):
        await asyncio.sleep(0)
        self.log.append(("start", actor_id))
        if self.fail_start:
            raise RuntimeError("no start")

    async def _async_stop(self):
        await asyncio.sleep(0)
        self.log.append("stop")
        if self.fail_stop:
            raise ValueError("no stop")

    def receive(self, msg):
        return len(self.log)


async def test_on_start_and_on_stop(node):
    for async_hooks in (False, True):
        log = []
        ref = await node.spawn(Lifecycle(log, async_hooks=async_hooks), name=f"life{int(async_hooks)}")
        assert await ref.ask(None) == 1
        assert log[0] == ("start", ref.actor_id) and isinstance(log[0][1], ActorId)
        await node.stop(f"life{int(async_hooks)}")
        assert log == [("start", ref.actor_id), "stop"]


async def test_failed_start_ends_the_actor_without_on_stop(node):
    for async_hooks in (False, True):
        log = []
        ref = await node.spawn(Lifecycle(log, fail_start=True, async_hooks=async_hooks))
        # spawn completes once the actor is registered, before on_start ran.
        with pytest.raises(RuntimeError) as e:
            await ref.ask(None)
        assert korvane_error(e.value)["message"] in ("Actor mailbox closed", "Actor dropped"), async_hooks
        assert log == [("start", ref.actor_id)], async_hooks


HOOK_FAILURES = """
import asyncio
from korvane import ActorSystem, SystemConfig

class Failing:
    def __init__(self, hook, is_async):
        async def async_hook(*args):
            await asyncio.sleep(0)
            raise ValueError(hook)

        def sync_hook(*args):
            raise ValueError(hook)

        setattr(self, hook, async_hook if is_async else sync_hook)

    def receive(self, msg):
        return msg

async def main():
    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    for i, (hook, is_async) in enumerate({cases}):
        ref = await node.spawn(Failing(hook, is_async), name=f"a{{i}}")
        # Answered once started; refused once a failed start has been logged
        # and the actor has ended.
        try:
            await ref.ask(None)
        except RuntimeError:
            pass
    await node.shutdown()

asyncio.run(main())
"""


@pytest.mark.parametrize("hook, is_async", [("on_start", False), ("on_start", True), ("on_stop", False),
                                            ("on_stop", True)])
def test_hook_failures_are_logged(python_subprocess, hook, is_async):
    out = python_subprocess(HOOK_FAILURES.format(cases=[(hook, is_async)]), {"KORVANE_INIT_TRACING": "1"})
    assert out.returncode == 0, out.stderr
    event = "Actor start error" if hook == "on_start" else "Actor stop error"
    lines = [line for line in out.stdout.splitlines() if event in line]
    assert len(lines) == 1, out.stdout
    assert f'error="Runtime error: Python {hook} error: PyErr {{ type: <class \'ValueError\'>' in lines[0]


@pytest.mark.parametrize("async_start", [False, True])
async def test_supervised_actor_restarts_with_a_fresh_object(node, async_start):
    class Flaky:
        made = 0

        def __init__(self):
            Flaky.made += 1
            self.generation = Flaky.made

        def on_start(self, actor_id):
            if self.generation < 3:
                raise RuntimeError("not yet")

        async def async_on_start(self, actor_id):
            await asyncio.sleep(0)
            if self.generation < 3:
                raise RuntimeError("not yet")

        def receive(self, msg):
            return self.generation

    if async_start:
        Flaky.on_start = Flaky.async_on_start
    ref = await node.spawn(Flaky, name="flaky", restart_policy="On-Failure", max_restarts=5, min_backoff=0.001,
                           max_backoff=0.01)
    await wait_for(lambda: Flaky.made >= 3)
    survivor = await node.actor_ref(ref.actor_id)
    deadline = asyncio.get_running_loop().time() + 10
    while True:
        try:
            assert await survivor.ask(None) == 3
            break
        except RuntimeError:
            assert asyncio.get_running_loop().time() < deadline, "the restarted actor never answered"
            await asyncio.sleep(0.01)


async def test_factory_that_raises_fails_the_start_not_the_spawn(node):
    class Broken:
        def __init__(self):
            raise ValueError("no")

    ref = await node.spawn(Broken, name="broken", restart_policy="always", max_restarts=0)
    with pytest.raises(RuntimeError):
        await ref.ask(None)


async def test_message_arguments_reach_receive_as_single_messages(node):
    seen = []
    ref = await node.spawn(Returns(lambda m: seen.append(m)))
    stream, _writer = StreamMessage.create("s")
    for sent in (Message("t", b"xy"), Message("bare")):
        await ref.ask(sent)
    await ref.tell(Message.from_json("j", {"a": 1}))
    await wait_for(lambda: len(seen) == 3)
    assert [(m.msg_type, m.payload) for m in seen] == [("t", b"xy"), ("bare", b""), ("j", b'{"a":1}')]


async def test_stream_message_argument_is_sent_as_its_type_alone(node, hooks):
    seen = []
    ref = await node.spawn(Returns(lambda m: seen.append(m)))
    message = hooks.reply_of(StreamMessage.create("s")[0])
    await ref.ask(message)
    assert (seen[0].msg_type, seen[0].payload, seen[0].is_stream) == ("s", b"", False)


async def test_zero_copy_payload_arrives_as_descriptor(node, monkeypatch):
    class Blob:
        def __init__(self, data):
            self.data = data

        def __zerocopy__(self, _):
            return ZeroCopyDescriptor([self.data], dtype="u8")

    monkeypatch.setenv("KORVANE_ZEROCOPY_STREAM_THRESHOLD", "1024")
    seen = []
    ref = await node.spawn(Returns(lambda m: seen.append(m)))
    for size in (10, 4096):
        await ref.tell(Blob(b"z" * size))
    await wait_for(lambda: len(seen) == 2)
    assert all(isinstance(d, ZeroCopyDescriptor) for d in seen)
    assert [len(d.buffers[0]) for d in seen] == [10, 4096]


async def test_tell_to_generator_actor_releases_the_generator(node):
    released = threading.Event()

    def endless(_):
        try:
            while True:
                yield b"x" * 100
        finally:
            released.set()

    ref = await node.spawn(Returns(endless))
    await ref.tell(None)
    await wait_for(released.is_set)


def paused(made, ident):
    """Whether a sync generator that has made `made` values, drained on the
    thread `ident`, is paused by its full stream (of 32), for a test whose
    reader has taken fewer than 16 items: it has made more than the stream
    holds, and its thread has left Python code to wait for room."""
    return made > 32 and ident not in sys._current_frames()


async def test_paused_generator_streams_hold_no_executor_thread(node):
    # Eight sync generators whose readers stop reading, more than the pool's
    # four threads: every other actor still answers at once.
    made = [0] * 8
    idents = [None] * 8

    class Endless:
        def receive(self, n):
            idents[n] = threading.get_ident()
            i = 0
            while True:
                made[n] += 1
                yield i
                i += 1

    async def scenario():
        producer = await node.spawn(Endless())
        readers = [(await producer.ask(n)).stream_reader() for n in range(8)]
        for reader in readers:
            assert await reader.__anext__() == 0
        # Every generator has filled its stream and waits.
        await wait_for(lambda: all(paused(made[n], idents[n]) for n in range(8)))
        echo = await node.spawn(Returns(lambda m: m))
        assert await echo.ask(5) == 5
        assert [await reader.__anext__() for reader in readers] == [1] * 8
        for reader in readers:
            await reader.cancel()

    await asyncio.wait_for(scenario(), 10)


async def test_sync_generator_runs_on_one_thread(node):
    # A generator keeps its thread from its first item to its end, as a plain
    # Python generator would: a lock held across its yields, a thread-local
    # value and a sqlite3 connection (bound to the thread that made it) all
    # outlast many full streams.
    class Bound:
        def __init__(self):
            self.lock = threading.RLock()
            self.local = threading.local()

        def receive(self, what):
            if what == "take":
                with self.lock:
                    return "taken"
            return getattr(self, what)()

        def locked(self):
            with self.lock:
                for _ in range(200):
                    yield threading.get_ident()

        def local_value(self):
            self.local.mark = "mine"
            for _ in range(200):
                yield (threading.get_ident(), getattr(self.local, "mark", None))

        def rows(self):
            db = sqlite3.connect(":memory:")
            db.execute("create table t(x)")
            db.executemany("insert into t values (?)", ((i,) for i in range(500)))
            for (x,) in db.execute("select x from t order by x"):
                yield x
            db.close()

    ref = await node.spawn(Bound())
    for _ in range(3):
        idents = await read_all(await ref.ask("locked"))
        assert len(idents) == 200 and len(set(idents)) == 1, idents[-1]
        # The lock was let go by the thread that took it.
        assert await asyncio.wait_for(ref.ask("take"), 5) == "taken"
    items = await read_all(await ref.ask("local_value"))
    assert len(items) == 200 and len(set(items)) == 1 and items[0][1] == "mine", items[-1]
    assert await read_all(await ref.ask("rows")) == list(range(500))


def generator_threads():
    """The threads of this process that drain sync generators."""
    return sum(name.startswith("python-gen-") for name in thread_names())


async def test_generator_threads_are_reused_and_let_go(node):
    # One stream after another reuses the thread of the last one; threads
    # left idle end by themselves.
    ref = await node.spawn(Returns(gen([1, 2])))
    before = generator_threads()
    for _ in range(40):
        assert await read_all(await ref.ask(None)) == [1, 2]
    assert generator_threads() <= before + 10
    await wait_for(lambda: generator_threads() == 0, timeout=30)


@pytest.fixture
def generator_pool():
    """configure(idle=seconds, failing=n): how long an idle generator thread
    waits before it ends, and how many of the next generators get no thread;
    thread_states(): the interpreter's thread states; state_ids(): the
    calling thread's state's (thread id, native thread id). Set back after
    the test."""
    import ctypes
    from types import SimpleNamespace

    from korvane import _core

    lib = ctypes.PyDLL(_core.__file__)
    try:
        configure = lib.korvane_test_generator_threads
    except AttributeError:
        pytest.skip("the module was built without test hooks")
    configure.argtypes = [ctypes.py_object, ctypes.py_object]
    configure.restype = ctypes.py_object
    states, state_ids = lib.korvane_test_thread_states, lib.korvane_test_thread_state_ids
    for hook in (states, state_ids):
        hook.argtypes = []
        hook.restype = ctypes.py_object
    yield SimpleNamespace(configure=lambda idle=5.0, failing=0: configure(float(idle), failing),
                          thread_states=states, state_ids=state_ids)
    configure(5.0, 0)


async def test_a_generator_that_gets_no_thread_ends_its_stream_with_an_error(node, generator_pool):
    # At the process's thread limit a stream cannot be served: it ends with an
    # error item that says why, not as an empty success, and its generator is
    # closed (a receive that began it sees its finally run).
    made, closed = [], threading.Event()

    def items(begin):
        try:
            yield "first"
            yield "second"
        finally:
            closed.set()

    def begun(begin):
        generator = items(begin)
        made.append(generator)
        if begin:
            assert next(generator) == "first"
        return generator

    ref = await node.spawn(Returns(begun))
    for begin in (False, True):
        generator_pool.configure(failing=1)
        got = await asyncio.wait_for(read_all(await ref.ask(begin)), 5)
        assert len(got) == 1 and got[0][0] == "error", got
        assert "no thread could be started for the generator: " in got[0][1], got
        await wait_for(lambda: inspect.getgeneratorstate(made[-1]) == inspect.GEN_CLOSED)
        assert closed.is_set() == begin
    # The next stream gets its thread.
    assert await read_all(await ref.ask(False)) == ["first", "second"]


async def test_an_ended_generator_thread_leaves_nothing_behind(node, generator_pool):
    # A generator thread that ends takes its Python thread state with it: what
    # its generators kept in a threading.local is released, and neither thread
    # states nor the threading module's records of them pile up from round to
    # round.
    generator_pool.configure(idle=0.05)
    local = threading.local()
    kept, natives = [], set()

    class Value:
        pass

    class Keeper:
        def receive(self, n):
            value = Value()
            kept.append(weakref.ref(value))
            local.value = value
            threading.current_thread()  # as logging does: a dummy thread
            natives.add(threading.get_native_id())
            yield from range(n)

    def alive(tids):
        return tids & {int(task) for task in os.listdir("/proc/self/task")}

    def dummies():
        return sum(t.name.startswith("Dummy-") for t in threading.enumerate())

    ref = await node.spawn(Keeper())
    counts = []
    for _ in range(3):
        replies = [await ref.ask(40) for _ in range(6)]
        assert await asyncio.gather(*(read_all(r) for r in replies)) == [list(range(40))] * 6
        used = set(natives)
        await wait_for(lambda: not alive(used))
        assert [r() for r in kept] == [None] * len(kept)
        counts.append((generator_pool.thread_states() or 0, dummies()))
    assert counts[-1][0] <= counts[0][0] and counts[-1][1] <= counts[0][1], counts


@pytest.mark.parametrize("yielded", [31, 32])
async def test_generator_error_waits_for_room_in_a_full_stream(node, yielded):
    # The generator fails once its stream is full with its error item, or
    # while it is full without it: the reader, coming only after the failure,
    # gets every item, then the error.
    made = []

    def failing(_):
        def items():
            yield from range(yielded)
            raise ValueError("late")
        made.append(items())
        return made[0]

    ref = await node.spawn(Returns(failing))
    reader = (await ref.ask(None)).stream_reader()
    await wait_for(lambda: made and made[0].gi_frame is None)
    rest = []
    while True:
        try:
            rest.append(await asyncio.wait_for(reader.__anext__(), 5))
        except StopAsyncIteration:
            break
        except RuntimeError as e:
            rest.append(("error", str(e)))
    assert rest == list(range(yielded)) + [("error", "Runtime error: Generator error: ValueError: late")]


async def test_a_paused_generator_goes_on_once_half_its_stream_is_read(node):
    # A sync generator whose stream (of 32) is full waits; it goes on only
    # once its reader has taken 16 items, and then fills the stream again in
    # one go. A reader that goes away ends it: its finally runs.
    made, ident, closed = [], [], threading.Event()

    def counting(_):
        ident.append(threading.get_ident())
        try:
            i = 0
            while True:
                made.append(i)
                yield i
                i += 1
        finally:
            closed.set()

    ref = await node.spawn(Returns(counting))
    reply = await ref.ask(None)
    reader = reply.stream_reader()
    # 32 items in the stream, the 33rd made and waiting for room.
    await wait_for(lambda: ident and paused(len(made), ident[0]))
    assert len(made) == 33
    read = [await reader.__anext__() for _ in range(15)]
    # Room for 15 is not enough: the generator stays where it is. (Watched
    # for a moment, so that one that went on would be seen.)
    for _ in range(10):
        await asyncio.sleep(0.01)
        assert len(made) == 33 and paused(len(made), ident[0])
    read.append(await reader.__anext__())
    # Room for 16: the waiting item goes, and 15 more fill the stream again,
    # the next one made and waiting.
    await wait_for(lambda: paused(len(made), ident[0]) and len(made) == 49)
    assert read == list(range(16))
    assert not closed.is_set()
    del reply, reader
    await wait_for(closed.is_set)
    assert len(made) == 49


async def test_unencodable_item_in_a_full_stream_is_the_last(node):
    # An item that cannot be encoded, met while the stream is full, ends the
    # stream: its error is the last item, and what the generator would yield
    # after it never comes.
    reached = threading.Event()
    ident = []

    class Noticed(Unpicklable):
        def __reduce__(self):
            reached.set()
            return super().__reduce__()

    def items(_):
        ident.append(threading.get_ident())
        yield from range(32)
        yield Noticed()
        yield from range(32, 40)

    ref = await node.spawn(Returns(items))
    reply = await ref.ask(None)
    # The drain thread leaves Python code only to offer the error item to the
    # full stream, holding the interpreter lock until then.
    await wait_for(lambda: reached.is_set() and ident[0] not in sys._current_frames())
    items = await asyncio.wait_for(read_all(reply), 5)
    assert items[:32] == list(range(32)) and len(items) == 33, items
    assert items[32][0] == "error" and "TypeError: cannot pickle this" in items[32][1]


@pytest.mark.parametrize("running", [True, False])
def test_async_generator_after_its_loop_has_closed(running):
    # A sync receive returning an async generator, once the loop has closed:
    # the stream fails as an ask to an async actor does, it does not end as if
    # the generator were empty. The node is made on its loop while the loop
    # runs, or made for a loop that is not running then (its steps then reach
    # the loop another way).
    from korvane import ActorSystem, SystemConfig

    async def agen(_):
        yield 1

    loop = None if running else asyncio.new_event_loop()

    async def setup():
        system = await ActorSystem.create(SystemConfig.standalone(), loop or asyncio.get_running_loop())
        return system, await system.spawn(Returns(agen))

    system, ref = asyncio.run(setup())
    if loop is not None:
        loop.close()

    async def later():
        items = await asyncio.wait_for(read_all(await ref.ask(None)), 5)
        assert items == [("error", "Runtime error: Generator error: RuntimeError: Event loop is closed")]
        await system.shutdown()

    asyncio.run(later())


def test_async_actor_after_its_loop_has_closed():
    # The system outlives the asyncio.run that made it: asks to an async
    # actor fail with a clear error, and the actor keeps answering so.
    from korvane import ActorSystem, SystemConfig

    class AsyncEcho:
        async def receive(self, msg):
            return msg

    async def setup():
        system = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
        return system, await system.spawn(AsyncEcho()), await system.spawn(Returns(lambda m: m))

    system, async_ref, sync_ref = asyncio.run(setup())

    async def later():
        assert await sync_ref.ask(1) == 1
        for i in range(2):
            with pytest.raises(RuntimeError) as e:
                await asyncio.wait_for(async_ref.ask(i), 5)
            assert korvane_error(e.value)["error"]["error"] == "RuntimeError: Event loop is closed"
        assert await sync_ref.ask(2) == 2
        await system.shutdown()

    asyncio.run(later())
