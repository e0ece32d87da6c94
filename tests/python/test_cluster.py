"""Nodes that find each other: remote references, naming across nodes, two
processes."""

import asyncio
import itertools
import pickle
import socket
import subprocess
import sys
import textwrap
import threading

import pytest
from conftest import (
    FEED_ENDED,
    Feed,
    FeedReading,
    Listing,
    korvane_error,
    numbered,
    stop_while_replies_are_made,
    wait_for,
)

from korvane import ActorSystem, Message, SystemConfig, ZeroCopyDescriptor
from korvane.core.remote import Dispatching


class Greeter:
    def receive(self, msg):
        if msg == "count":
            return (i for i in range(3))
        if isinstance(msg, ZeroCopyDescriptor):
            return sum(len(b) for b in msg.buffers)
        return ("hello", msg)


class Blob:
    def __init__(self, size):
        self.data = b"\x07" * size

    def __zerocopy__(self, _):
        return ZeroCopyDescriptor([self.data])


@pytest.fixture
async def pair():
    loop = asyncio.get_running_loop()
    a = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0"), loop)
    b = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([a.addr]), loop)
    yield a, b
    await b.shutdown()
    await a.shutdown()


async def test_remote_ask_tell_and_stream(pair):
    a, b = pair
    await a.spawn(Greeter(), name="greeter")
    ref = await b.resolve_named("greeter", timeout=10)
    assert not ref.is_local() and repr(ref).endswith("local=false)")
    reply = await ref.ask({"x": 1})
    assert isinstance(reply, Message) and reply.msg_type == ""
    assert pickle.loads(reply.payload) == ("hello", {"x": 1})
    stream = await ref.ask("count")
    assert stream.is_stream
    assert [item async for item in stream.stream_reader()] == [0, 1, 2]
    assert await ref.tell("x") is None


# What a reader on another node sees of a stream that a stop cut: the error
# item's text travels as the text of an error frame.
REMOTE_STOPPED = "Runtime error: Runtime error: Actor stopped: {}"


@pytest.mark.parametrize("is_async", [False, True], ids=["generator", "async generator"])
@pytest.mark.parametrize("reading", ["held", "read in a loop"])
async def test_a_stop_ends_the_streams_the_actor_serves_to_another_node(pair, is_async, reading):
    # The stream goes to another node, which holds it after its first item or
    # reads it in a loop: the stop closes the generator before on_stop, and
    # the remote reader gets the items sent before, then the stop's error.
    a, b = pair
    # Large items: what the transport's windows hold ahead of the reader is
    # read in a few hundred items, also beside busy loops.
    pad = 16 * 1024
    actor = Feed(is_async, pad=pad)
    await a.spawn(actor, name="feed")
    ref = await b.resolve_named("feed", timeout=10)
    stream = await FeedReading.start(ref, reading == "read in a loop")
    await wait_for(lambda: actor.produced > 100)
    await asyncio.wait_for(a.stop("feed"), 10)
    assert actor.events == FEED_ENDED
    got = await stream.finish(30)
    assert stream.end == REMOTE_STOPPED.format("actors/feed")
    numbers = numbered(got)
    assert numbers == list(range(len(numbers))) and actor.produced - 1 <= len(numbers) <= actor.produced
    assert all(item[1] == b"x" * pad for item in got)


@pytest.mark.parametrize("is_async", [False, True], ids=["generator", "async generator"])
async def test_a_reply_made_once_the_stop_has_begun_reaches_another_node_with_the_stops_error(pair, is_async):
    # As locally: a listing made while the stop waits for its receive, or for
    # an ask taken during the stop, ends at once with the stop's error; one
    # that finished before keeps its plain end.
    a, b = pair
    actor = Listing(is_async)
    await a.spawn(actor, name="listing")
    ref = await b.resolve_named("listing", timeout=10)
    before, during, behind = await stop_while_replies_are_made(actor, ref, lambda: a.stop("listing"))
    stopped = REMOTE_STOPPED.format("actors/listing")
    assert before == (list(range(10)), None)
    assert during == ([], stopped)
    assert all(ended == ([], stopped) or ended[0] == "ask failed" for ended in behind), behind
    assert actor.began == 1


async def feed_read_remotely(a, b, is_async, in_a_loop):
    """A Feed of large items on node a, and its stream read from node b (see
    FeedReading), once it has produced a hundred items."""
    actor = Feed(is_async, pad=16 * 1024)
    await a.spawn(actor, name="feed")
    ref = await b.resolve_named("feed", timeout=10)
    stream = await FeedReading.start(ref, in_a_loop)
    await wait_for(lambda: actor.produced > 100)
    return actor, stream


async def ends_with_error(stream, actor, *texts):
    """The stream gives items the actor produced, in order, and then an error
    of one of these texts."""
    await stream.finish(30)
    assert stream.end in texts
    numbers = numbered(stream.got)
    assert numbers == list(range(len(numbers))) and len(numbers) <= actor.produced


@pytest.mark.parametrize("is_async", [False, True], ids=["generator", "async generator"])
@pytest.mark.parametrize("reading", ["held", "read in a loop"])
async def test_a_shutdown_ends_the_streams_its_node_reads_from_another_node(pair, is_async, reading):
    # The reading node shuts down while it holds a stream from another node,
    # or reads it in a loop: its reader gets the items sent before and then
    # an error, and the stream is reset, so the serving node, which goes on,
    # closes the generator. A stream asked for after the shutdown is served.
    a, b = pair
    await a.spawn(Greeter(), name="greeter")
    later = await b.resolve_named("greeter", timeout=10)
    actor, stream = await feed_read_remotely(a, b, is_async, reading == "read in a loop")
    # Only the stream holds the generator now: it is closed once let go.
    actor.made.clear()
    await asyncio.wait_for(b.shutdown(), 10)
    # A held stream is reset unread.
    await wait_for(lambda: "with exited" in actor.events)
    assert actor.events == ["generator closed", "with exited"]
    await ends_with_error(stream, actor, "Runtime error: node stopped: shut down")
    assert [item async for item in (await later.ask("count")).stream_reader()] == [0, 1, 2]


class Quiet:
    """An async generator that yields 0, and then its next items only once
    `go` is set."""

    def __init__(self):
        self.go = asyncio.Event()
        self.closed = False

    def receive(self, msg):
        return self.items()

    async def items(self):
        try:
            for i in itertools.count():
                if i:
                    await self.go.wait()
                yield i
        finally:
            self.closed = True


async def test_a_shutdown_ends_a_stream_read_from_another_node_that_sends_nothing(pair):
    # The reader waits for an item the peer is not sending: the shutdown ends
    # the wait, and the reset stream ends the generator at its next item.
    a, b = pair
    actor = Quiet()
    await a.spawn(actor, name="quiet")
    ref = await b.resolve_named("quiet", timeout=10)
    reader = (await ref.ask("go")).stream_reader()
    assert await reader.__anext__() == 0
    waiting = asyncio.ensure_future(reader.__anext__())
    await asyncio.wait_for(b.shutdown(), 10)
    with pytest.raises(RuntimeError) as e:
        await asyncio.wait_for(waiting, 10)
    assert str(e.value) == "Runtime error: node stopped: shut down"
    assert not actor.go.is_set()
    actor.go.set()
    await wait_for(lambda: actor.closed)


@pytest.mark.parametrize("is_async", [False, True], ids=["generator", "async generator"])
async def test_a_reader_on_another_node_at_the_serving_nodes_shutdown_gets_an_error(pair, is_async):
    # The serving node's connections close before its actors stop: the reader
    # gets the items sent before and then the closed connection's error (a
    # reset when the closing socket still held data unread, seen under load).
    a, b = pair
    actor, stream = await feed_read_remotely(a, b, is_async, True)
    await asyncio.wait_for(a.shutdown(), 10)
    await ends_with_error(stream, actor, "Runtime error: Body read: I/O error: connection closed",
                          "Runtime error: Body read: I/O error: Connection reset by peer")


class Picky:
    def receive(self, msg):
        if msg == "bad":
            raise ValueError("bad input")
        return msg


async def test_actor_errors_leave_the_remote_reference_usable(pair):
    # The actor's own errors are complete answers of a healthy node, not
    # failures of the node: however many come back, the reference still sends.
    a, b = pair
    await a.spawn(Picky(), name="picky")
    ref = await b.resolve_named("picky", timeout=10)
    for _ in range(6):
        with pytest.raises(RuntimeError) as e:
            await ref.ask("bad")
        assert "ValueError: bad input" in str(e.value)
    assert pickle.loads((await ref.ask("good")).payload) == "good"


class Held:
    """Answers nothing until the test lets it go."""

    def __init__(self):
        self.gate = threading.Event()
        self.seen = []

    def receive(self, msg):
        self.seen.append(msg)
        self.gate.wait(30)
        return msg


@pytest.mark.parametrize("give_up", ["wait_for", "cancel"])
async def test_asks_their_caller_cancels_leave_the_remote_reference_usable(pair, give_up):
    # An ask its caller stops waiting for says nothing against the node asked:
    # however many are cancelled, the reference still sends, and the next ask
    # is answered.
    a, b = pair
    held = Held()
    await a.spawn(held, name="held")
    ref = await b.resolve_named("held", timeout=10)
    try:
        for i in range(8):
            if give_up == "wait_for":
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(ref.ask(i), 0.005)
                continue
            task = asyncio.ensure_future(ref.ask(i))
            if i == 0:
                await wait_for(lambda: held.seen)  # the node asked has it
            else:
                await asyncio.sleep(0.005)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
    finally:
        held.gate.set()
    assert pickle.loads((await ref.ask("now")).payload) == "now"
    # An ask given up after 5 ms may have been given up before it was sent, on
    # a loaded machine the first one too; one that went may still be on its
    # way after the next ask, which another runtime thread can send first.
    # Those that went arrive once each.
    seen = list(held.seen)
    assert len(seen) == len(set(seen)) and set(seen) <= set(range(8)) | {"now"} and "now" in seen
    if give_up == "cancel":
        assert seen[0] == 0


async def test_zero_copy_payload_crosses_nodes(pair, monkeypatch):
    a, b = pair
    await a.spawn(Greeter(), name="sizes")
    ref = await b.resolve_named("sizes", timeout=10)
    size = 4 * 1024 * 1024
    assert pickle.loads((await ref.ask(Blob(size))).payload) == size
    monkeypatch.setenv("KORVANE_ZEROCOPY_STREAM_THRESHOLD", "1024")
    with pytest.raises(RuntimeError) as e:
        await ref.tell(Blob(4096))
    assert korvane_error(e.value)["kind"] == "other"


class Store(Dispatching):
    def small(self):
        return Blob(1000)

    def large(self):
        return Blob(64 * 1024)

    def described(self):
        return Described()

    def plain(self, x):
        return {"x": x}

    def nothing(self):
        return None


class Described:
    def __zerocopy__(self, _):
        return ZeroCopyDescriptor([b"ab", b"", b"c" * 300], dtype="u1" * 600, shape=[2, 3], strides=[-1, 8],
                                  transport="inline", checksum="abc", version=7)


async def test_remote_proxy_decodes_replies_by_their_encoding(pair):
    a, b = pair
    await a.spawn(Store(), name="store")
    store = (await b.resolve_named("store", timeout=10)).as_type(Store)
    small = await store.small()
    assert isinstance(small, ZeroCopyDescriptor) and small.buffers == [b"\x07" * 1000]
    described = await store.described()
    assert described.buffers == [b"ab", b"", b"c" * 300]
    assert (described.dtype, described.shape, described.strides, described.transport, described.checksum,
            described.version) == ("u1" * 600, [2, 3], [-1, 8], "inline", "abc", 7)
    assert await store.plain(5) == {"x": 5}
    assert await store.nothing() is None


async def test_a_remote_proxy_returns_a_streamed_zero_copy_reply_as_its_stream(pair):
    # From 64 KiB on a zero-copy reply is streamed, which a proxy cannot tell
    # from a generator's stream without reading it: it hands the stream over,
    # its items typed as the encoder wrote them.
    a, b = pair
    await a.spawn(Store(), name="store")
    store = (await b.resolve_named("store", timeout=10)).as_type(Store)
    reply = await store.large()
    assert isinstance(reply, Message) and reply.is_stream
    items = [item async for item in reply.stream_reader()]
    assert [item.msg_type for item in items] == ["__zc_descriptor__", "__zc_chunk__"]
    assert items[1].payload == b"\x07" * 64 * 1024
    local = (await a.resolve_named("store")).as_type(Store)
    assert (await local.large()).buffers == [b"\x07" * 64 * 1024]


async def test_members_instances_and_system_actors(pair):
    a, b = pair
    await a.spawn(Greeter(), name="svc/greeter")
    await b.resolve_named("svc/greeter", timeout=10)
    members = await b.members()
    assert {int(m["node_id"]) for m in members} >= {a.node_id.id, b.node_id.id}
    assert all(m["status"] in ("Alive", "Suspect", "Dead", "Leaving") for m in members)
    (instance,) = await b.get_named_instances("svc/greeter")
    assert int(instance["node_id"]) == a.node_id.id
    assert instance["class"] == "Greeter" and instance["module"] == __name__ and "actor_id" in instance
    named = {n["path"]: n for n in await b.all_named_actors()}
    assert named["svc/greeter"]["instance_count"] == 1
    assert not (await b.remote_system(a.node_id.id)).is_local()
    assert (await a.remote_system(a.node_id.id)).is_local()


async def test_resolve_waits_for_the_name(pair):
    a, b = pair
    with pytest.raises(RuntimeError):
        await b.resolve_named("late")
    waiting = asyncio.ensure_future(b.resolve_named("late", timeout=10))
    await asyncio.sleep(0.3)
    await a.spawn(Greeter(), name="late")
    assert not (await waiting).is_local()
    with pytest.raises(RuntimeError):
        await b.resolve_named("never", timeout=0.5)


async def until(condition, timeout=30.0):
    """Awaits the coroutine function until it returns true; false if it never
    did within the timeout."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not await condition():
        if loop.time() > deadline:
            return False
        await asyncio.sleep(0.02)
    return True


@pytest.fixture
async def trio():
    loop = asyncio.get_running_loop()
    a = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0"), loop)
    b = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([a.addr]), loop)
    c = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([a.addr]), loop)

    async def all_alive():
        return all([sum(m["status"] == "Alive" for m in await node.members()) == 3 for node in (a, b, c)])

    assert await until(all_alive)
    yield a, b, c
    for node in (c, b, a):
        await node.shutdown()


async def lists_only(nodes, name, host, actor_id):
    """Whether each node lists exactly one instance of the name: the actor's,
    on host."""
    for node in nodes:
        instances = await node.get_named_instances(name)
        if [(int(i["node_id"]), int(i["actor_id"])) for i in instances] != [(host.node_id.id, actor_id)]:
            return False
    return True


async def test_a_name_stopped_and_spawned_again_is_listed_everywhere_as_its_new_instance(trio):
    # A supervisor's restart: the same name at once, on the same node.
    a, b, c = trio

    def listed_everywhere(actor_id):
        return lists_only(trio, "svc/again", b, actor_id)

    ref = await b.spawn(Greeter(), name="svc/again")
    for round in range(5):
        assert await until(lambda: listed_everywhere(ref.actor_id.id)), round
        await b.stop("svc/again")
        ref = await b.spawn(Greeter(), name="svc/again")
        assert await until(lambda: listed_everywhere(ref.actor_id.id)), round
    other = await a.resolve_named("svc/again", timeout=10)
    assert pickle.loads((await other.ask("still there")).payload) == ("hello", "still there")


class StopsWhenReleased(Greeter):
    """Greeter whose on_stop waits until the test releases it."""

    def __init__(self):
        self.stopping = asyncio.Event()
        self.release = asyncio.Event()

    async def on_stop(self):
        self.stopping.set()
        await self.release.wait()


@pytest.mark.parametrize("mode", ["gossip", "head"])
async def test_a_name_spawned_while_its_last_holder_stops_is_the_new_actors_everywhere(mode):
    # Spawned again while the old actor is still in its on_stop, without
    # waiting for the stop: both nodes resolve the name to the new actor, and
    # go on doing so once the old actor's clean-up has run. In head mode the
    # actor is on the worker, whose changes go through the head.
    loop = asyncio.get_running_loop()
    if mode == "gossip":
        first = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0"), loop)
        second = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([first.addr]), loop)
    else:
        first = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_head_node(), loop)
        second = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_head_addr(first.addr), loop)
    nodes = (first, second)
    host = first if mode == "gossip" else second

    def new_one_everywhere(actor_id):
        return lists_only(nodes, "svc", host, actor_id)

    try:
        actor = StopsWhenReleased()
        old = await host.spawn(actor, name="svc")
        assert await until(lambda: new_one_everywhere(old.actor_id.id))
        stopping = asyncio.ensure_future(host.stop("svc"))
        # The stop has freed the name by the time on_stop runs.
        await asyncio.wait_for(actor.stopping.wait(), 30)
        new = await host.spawn(Greeter(), name="svc")
        assert await until(lambda: new_one_everywhere(new.actor_id.id), timeout=15)
        assert not stopping.done()
        actor.release.set()
        await stopping
        # The old clean-up is done; whatever it sent has had time to arrive.
        for _ in range(25):
            assert await new_one_everywhere(new.actor_id.id)
            await asyncio.sleep(0.02)
        for node in nodes:
            reply = await (await node.resolve_named("svc")).ask("x")
            if isinstance(reply, Message):  # from the other node
                reply = pickle.loads(reply.payload)
            assert reply == ("hello", "x")
    finally:
        await second.shutdown()
        await first.shutdown()


async def test_a_node_that_shuts_down_takes_its_names_with_it(trio):
    # Many names, and anonymous actors beside them: the others list none of
    # the names, and hold the node as gone, long before they would have found
    # it silent.
    a, b, c = trio
    names = [f"svc/n{i}" for i in range(100)]
    for name in names:
        await c.spawn(Greeter(), name=name)
    for _ in range(500):
        await c.spawn(Greeter())
    gone_id = c.node_id.id

    async def listed(node):
        return sum(gone_id in {int(n) for n in r["instances"]} for r in await node.all_named_actors())

    async def listed_all(count):
        return all([await listed(node) == count for node in (a, b)])

    assert await until(lambda: listed_all(len(names) + 1))  # and its system actor
    await c.shutdown()
    assert await until(lambda: listed_all(0))
    for node in (a, b):
        (member,) = [m for m in await node.members() if int(m["node_id"]) == gone_id]
        assert member["status"] == "Dead"


async def test_a_worker_is_told_why_its_head_is_out_of_reach():
    # The first failure's cause reaches the caller, not only the back-off that
    # followed it: a head of another passphrase, then a head that is not there.
    loop = asyncio.get_running_loop()
    head = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_head_node().with_passphrase("one"), loop)
    try:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            closed = f"127.0.0.1:{probe.getsockname()[1]}"
        cases = [
            (SystemConfig.with_addr("127.0.0.1:0").with_head_addr(head.addr).with_passphrase("two"), "TLS error: "),
            (SystemConfig.with_addr("127.0.0.1:0").with_head_addr(closed), "Connection refused"),
        ]
        for config, cause in cases:
            with pytest.raises(RuntimeError) as e:
                await asyncio.wait_for(ActorSystem.create(config, loop), 30)
            message = korvane_error(e.value)["message"]
            assert cause in message, message
            if "is backing off" in message:
                assert cause in message.split("(last failure: ", 1)[1], message
    finally:
        await head.shutdown()


PEER = textwrap.dedent("""
    import asyncio, sys
    from korvane import ActorSystem, SystemConfig

    class Greeter:
        def receive(self, msg):
            return ("from-peer", msg)

    async def main():
        node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0"), asyncio.get_running_loop())
        await node.spawn(Greeter(), name="peer/greeter")
        print(node.addr, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        await node.shutdown()

    asyncio.run(main())
""")


async def test_two_processes():
    peer = subprocess.Popen([sys.executable, "-c", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        addr = (await asyncio.wait_for(asyncio.to_thread(peer.stdout.readline), 30)).strip()
        node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([addr]),
                                        asyncio.get_running_loop())
        ref = await node.resolve_named("peer/greeter", timeout=10)
        assert pickle.loads((await ref.ask(5)).payload) == ("from-peer", 5)
        await node.shutdown()
    finally:
        peer.communicate("\n", timeout=30)
    assert peer.returncode == 0


async def test_a_worker_that_lost_its_head_says_why_it_stopped():
    loop = asyncio.get_running_loop()
    head = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_head_node(), loop)
    worker = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_head_addr(head.addr), loop)
    try:
        before = await worker.spawn(Greeter(), name="before")
        assert await before.ask("hi") == ("hello", "hi")
        await head.shutdown()
        why = f"node stopped: lost its head node {head.addr} ("

        # The worker finds its head gone at its next sync or heartbeat.
        deadline = loop.time() + 60
        while True:
            try:
                await worker.spawn(Greeter())
            except RuntimeError as e:
                error = korvane_error(e)
                break
            assert loop.time() < deadline, "the worker still spawns"
            await asyncio.sleep(0.1)
        assert error["kind"] == "other" and error["message"].startswith(why), error

        calls = {
            "members": worker.members(),
            "resolve_named": worker.resolve_named("before"),
            "get_named_instances": worker.get_named_instances("before"),
            "all_named_actors": worker.all_named_actors(),
            "system": worker.system(),
        }
        for call, awaitable in calls.items():
            with pytest.raises(RuntimeError) as e:
                await awaitable
            assert korvane_error(e.value)["message"].startswith(why), call

        # The stop is final: waiting for the name cannot help, so a resolution
        # with a timeout fails at once, and a reference taken before the stop
        # says why its actor is gone.
        late = {
            "resolve_named with a timeout": lambda: worker.resolve_named("before", timeout=3600),
            "ask through an earlier reference": lambda: before.ask("hi"),
            "tell through an earlier reference": lambda: before.tell("hi"),
        }
        for call, make in late.items():
            with pytest.raises(RuntimeError) as e:
                await asyncio.wait_for(make(), 30)
            assert korvane_error(e.value)["message"].startswith(why), call
        with pytest.raises(RuntimeError) as e:
            worker.local_actor_names()
        assert korvane_error(e.value)["message"].startswith(why)
    finally:
        await worker.shutdown()
