"""ActorSystem from Python: creation, spawning, references, naming, stopping."""

import asyncio
import contextlib
import ctypes
import functools
import gc
import inspect
import socket
import threading

import pytest
from conftest import (
    FEED_ENDED,
    Feed,
    FeedReading,
    Listing,
    korvane_error,
    read_to_end,
    stop_while_replies_are_made,
    wait_for,
)

from korvane import ActorId, ActorRef, ActorSystem, Message, NodeId, SystemConfig
from korvane.core.remote import Dispatching


class Echo:
    def receive(self, msg):
        return msg


class Slow:
    def __init__(self):
        self.started = asyncio.Event()
        self.release = asyncio.Event()

    async def receive(self, msg):
        self.started.set()
        await self.release.wait()
        return msg


async def test_create_and_describe(node):
    assert isinstance(node.node_id, NodeId)
    assert repr(node) == f"ActorSystem(node_id='{node.node_id.id:032x}', addr='{node.addr}')"
    assert node.local_actor_names() == ["system/core"]
    with pytest.raises(TypeError):
        ActorSystem()
    with pytest.raises(TypeError):
        await ActorSystem.create("config", asyncio.get_running_loop())
    # The config object can be reused.
    config = SystemConfig.standalone()
    for _ in range(2):
        await (await ActorSystem.create(config, asyncio.get_running_loop())).shutdown()


def test_awaitables_need_a_running_loop():
    with pytest.raises(RuntimeError, match="no running event loop"):
        ActorSystem.create(SystemConfig.standalone(), None)


async def test_names_become_paths(node):
    cases = [
        ("worker", "actors/worker"),
        ("services/worker", "services/worker"),
        ("system/audit", "system/audit"),
        ("system", "actors/system"),
        ("/edge/x/", "edge/x"),
    ]
    for name, path in cases:
        ref = await node.spawn(Echo(), name=name)
        assert path in node.local_actor_names()
        assert await ref.ask(name) == name


async def test_refused_names_raise_value_error_when_awaited(node):
    cases = [
        ("a//b", "Path segment cannot be empty"),
        ("bad name", "Invalid character in path"),
        ("system/core/x!", "Invalid character in path"),
        ("/system/x", "Cannot use reserved system namespace for user actors"),
        ("a/" + "x" * 65, "Segment exceeds maximum length of 64 characters"),
    ]
    for name, text in cases:
        awaitable = node.spawn(Echo(), name=name)
        with pytest.raises(ValueError) as e:
            await awaitable
        assert str(e.value) == text, name
    assert node.local_actor_names() == ["system/core"]


async def test_duplicate_path_fails(node):
    await node.spawn(Echo(), name="twice")
    with pytest.raises(RuntimeError) as e:
        await node.spawn(Echo(), name="twice")
    err = korvane_error(e.value)
    assert (err["kind"], err["actor_name"]) == ("actor_already_exists", "actors/twice")


class FailsToStart(Echo):
    starts = 0

    def on_start(self, actor_id):
        FailsToStart.starts += 1
        raise ValueError("no start")


async def test_an_actor_that_failed_to_start_keeps_its_name_until_stopped(node):
    # Unsupervised, or supervised with its restarts run out: the actor has
    # ended, and its name stays registered until a stop takes it away.
    supervised = dict(restart_policy="on-failure", max_restarts=2, min_backoff=0.001, max_backoff=0.01)
    for name, source, options, starts in (("once", FailsToStart(), {}, 1), ("retried", FailsToStart, supervised, 3)):
        FailsToStart.starts = 0
        ref = await node.spawn(source, name=name, **options)
        deadline = asyncio.get_running_loop().time() + 10
        while True:  # asks queued while it restarts are dropped once it ends
            with pytest.raises(RuntimeError) as e:
                await ref.ask(1)
            if korvane_error(e.value)["message"] == "Actor mailbox closed":
                break
            assert asyncio.get_running_loop().time() < deadline, name
        assert FailsToStart.starts == starts, name
        assert f"actors/{name}" in node.local_actor_names(), name
        assert (await node.resolve_named(name)).actor_id == ref.actor_id, name
        with pytest.raises(RuntimeError) as e:
            await node.spawn(Echo(), name=name)
        assert korvane_error(e.value)["kind"] == "actor_already_exists", name
        await node.stop(name)
        assert f"actors/{name}" not in node.local_actor_names(), name
        assert await (await node.spawn(Echo(), name=name)).ask(name) == name


async def test_the_awaitables_are_futures_whose_work_starts_at_the_call(node):
    for name in ("a", "b", "c"):
        await node.spawn(Echo(), name=name)
    stopping = node.stop("a")
    assert isinstance(stopping, asyncio.Future)
    with pytest.raises(TypeError):
        asyncio.create_task(stopping)
    await wait_for(lambda: "actors/a" not in node.local_actor_names())
    assert await asyncio.ensure_future(stopping) is None
    assert await asyncio.gather(node.stop("b"), node.stop("c")) == [None, None]
    assert node.local_actor_names() == ["system/core"]


async def test_spawn_arguments(node):
    anonymous = node.spawn(Echo(), restart_policy="always")
    with pytest.raises(ValueError, match="^Anonymous actors do not support supervision/restart"):
        await anonymous
    # The unsupervised policy ignores the restart settings.
    for policy in ("never", "NEVER"):
        await node.spawn(Echo(), restart_policy=policy, min_backoff=-1.0, max_backoff=float("nan"))
    await node.spawn(Echo(), public=True)
    bad_calls = [
        (TypeError, dict(public=1)),
        (TypeError, dict(name=5)),
        (TypeError, dict(restart_policy=None)),
        (OverflowError, dict(max_restarts=-1)),
        (OverflowError, dict(max_restarts=2**32)),
        (TypeError, dict(min_backoff="1")),
        (ValueError, dict(name="s", restart_policy="always", min_backoff=-0.5)),
        (ValueError, dict(name="s", restart_policy="on_failure", max_backoff=float("inf"))),
    ]
    for exc, kwargs in bad_calls:
        with pytest.raises(exc):
            node.spawn(Echo(), **kwargs)
    with pytest.raises(TypeError):
        node.spawn(Echo(), "positional-name")
    with pytest.raises(TypeError):
        node.spawn()


class StartTakesNothing:
    def on_start(self):
        pass

    def receive(self, msg):
        return msg


class StopTakesAReason:
    def on_stop(self, reason):
        pass

    def receive(self, msg):
        return msg


class Started(Echo):
    def on_start(self, actor_id):
        pass


def supplies_the_id(hook):
    """A decorator whose wrapper takes the actor id and calls the hook without it."""

    @functools.wraps(hook)
    def wrapper(self, actor_id):
        self.started_as = actor_id
        return hook(self)

    return wrapper


def drops_the_id(hook):
    """A decorator whose wrapper cannot take the actor id that the hook it wraps could."""

    @functools.wraps(hook)
    def wrapper(self):
        return hook(self, None)

    return wrapper


class WrapperTakesTheId(Echo):
    @supplies_the_id
    def on_start(self):
        pass

    def receive(self, msg):
        return str(self.started_as)


class WrapperTakesNothing(Echo):
    @drops_the_id
    def on_start(self, actor_id):
        pass


async def test_spawns_that_could_never_run_are_refused_at_the_call(node):
    refusals = [
        # A misspelt policy would leave the actor unsupervised (and a class given as factory unmade).
        (ValueError, "^unknown restart_policy 'bogus': use 'never', 'on-failure'", Echo, dict(restart_policy="bogus")),
        (ValueError, "^unknown restart_policy '': use", Echo, dict(restart_policy="")),
        (ValueError, "^unknown restart_policy 'on failure': use", Echo, dict(restart_policy="on failure")),
        # An instance cannot be made anew at each start.
        (TypeError, "pass the actor's class .* instead of an instance, or use restart_policy='never'", Echo(),
         dict(restart_policy="always")),
        (TypeError, "^restart_policy='On-Failure' makes a new actor", Echo(), dict(restart_policy="On-Failure")),
        # Hooks that cannot take their arguments would fail every start or stop.
        (TypeError, "^on_start must accept one argument, the actor's ActorId", StartTakesNothing(), {}),
        (TypeError, "^on_start must accept one argument", StartTakesNothing, dict(restart_policy="always")),
        (TypeError, "^on_stop must accept no arguments", StopTakesAReason(), {}),
        (TypeError, "^on_stop must accept no arguments", StopTakesAReason, dict(restart_policy="on_failure")),
        # A wrapper is judged by its own signature: it is what gets called.
        (TypeError, "^on_start must accept one argument", WrapperTakesNothing(), {}),
        (TypeError, "^on_start must accept one argument", WrapperTakesNothing, dict(restart_policy="always")),
        # A class is no actor: unsupervised, the class object itself would receive every message.
        (TypeError, r"^restart_policy='never' runs the object given as the actor, and Echo is a class: pass an "
                    r"instance \(Echo\(\)\), or the class with restart_policy='on-failure' or 'always'", Echo, {}),
        (TypeError, r"^restart_policy='NEVER' runs the object .* and Started is a class", Started,
         dict(restart_policy="NEVER")),
    ]
    for i, (error, text, actor, kwargs) in enumerate(refusals):
        with pytest.raises(error, match=text):
            node.spawn(actor, name=f"refused{i}", **kwargs)
    assert not [n for n in node.local_actor_names() if "refused" in n]

    class FlexibleHooks:
        async def on_start(self, *args):
            pass

        @staticmethod
        def on_stop(reason=None):
            pass

        def receive(self, msg):
            return msg

    # Hooks that fit, factories that are no class, and hooks that cannot be inspected are let through.
    fits = [(FlexibleHooks(), {}), (FlexibleHooks, dict(restart_policy="always")),
            (lambda: StartTakesNothing(), dict(restart_policy="always")), (Echo, dict(restart_policy="ALWAYS"))]
    for i, (actor, kwargs) in enumerate(fits):
        ref = await node.spawn(actor, name=f"fits{i}", **kwargs)
        if i != 2:
            assert await ref.ask(i) == i

    # A hook wrapped by a decorator that supplies the id itself takes its call.
    for i, (actor, kwargs) in enumerate([(WrapperTakesTheId(), {}), (WrapperTakesTheId, dict(restart_policy="always"))]):
        ref = await node.spawn(actor, name=f"wrapped{i}", **kwargs)
        assert await ref.ask(None) == str(ref.actor_id)


def test_text_signatures():
    assert ActorSystem.spawn.__text_signature__ == (
        '($self, actor, *, name=None, public=False, restart_policy="never", max_restarts=3, min_backoff=0.1, '
        "max_backoff=30.0)"
    )
    assert str(inspect.signature(ActorSystem.resolve)) == "(self, /, name, *, node_id=None, timeout=None)"
    assert ActorSystem.create.__text_signature__ == "(config, event_loop)"
    assert ActorRef.ask.__text_signature__ == "($self, msg)"
    assert ActorRef.ask.__doc__.startswith("Send a message and wait for response")
    # A local reply is unpickled too: the docstring says it is a copy.
    assert "the original Python object returned by receive(), as a copy" in ActorRef.ask.__doc__


async def test_refs(node):
    ref = await node.spawn(Echo(), name="echo")
    assert ref.is_local() and repr(ref) == f"ActorRef(id={ref.actor_id}, local=true)"
    assert ref.actor_id == ref.actor_id and hash(ref.actor_id) == hash(ref.actor_id)
    again = await node.actor_ref(ref.actor_id)
    assert again != ref and again.actor_id == ref.actor_id
    assert await (await node.refer(ref.actor_id)).ask(3) == 3
    assert await ref.tell("x") is None
    with pytest.raises(TypeError):
        ActorRef()
    with pytest.raises(TypeError):
        await node.actor_ref(str(ref.actor_id))


async def test_unencodable_argument_fails_at_the_call(node):
    ref = await node.spawn(Echo())
    for method in (ref.ask, ref.tell):
        with pytest.raises(Exception) as e:
            method(lambda: None)
        assert "pickle" in str(e.value).lower() or isinstance(e.value, (TypeError, AttributeError))
    with pytest.raises(TypeError):
        ref.ask()
    with pytest.raises(TypeError):
        ref.ask(message=1)


async def test_stopped_actor_refuses_messages(node):
    ref = await node.spawn(Echo(), name="short")
    assert await node.stop("short") is None
    assert "actors/short" not in node.local_actor_names()
    with pytest.raises(RuntimeError) as e:
        await ref.ask(1)
    assert korvane_error(e.value)["message"] == "Actor mailbox closed"
    assert ref.is_local()
    # Unknown names are no error.
    await node.stop("never-spawned")


async def test_stop_takes_a_name_as_spawn_does(node):
    # The name each actor was spawned under, and the names stop is given.
    cases = [
        ("team/h", "/team/h/", "team/h"),
        ("team/h", "//team/h", "team/h"),
        ("/edge/x/", "edge/x/", "edge/x"),
        ("worker", "worker", "actors/worker"),
        ("worker", "actors/worker", "actors/worker"),
    ]
    for spawned, stopped, path in cases:
        await node.spawn(Echo(), name=spawned)
        assert await node.stop(stopped) is None, stopped
        assert path not in node.local_actor_names(), stopped
    # What spawn refuses, stop refuses alike, and leaves every actor be.
    await node.spawn(Echo(), name="lead")
    refused = [
        ("/lead", "Named actor path must have at least namespace/name"),
        ("tail/", "Named actor path must have at least namespace/name"),
        ("a//b", "Path segment cannot be empty"),
        ("/system/core", "Cannot use reserved system namespace for user actors"),
    ]
    for name, text in refused:
        awaitable = node.stop(name)
        with pytest.raises(ValueError) as e:
            await awaitable
        assert str(e.value) == text, name
    assert sorted(node.local_actor_names()) == ["actors/lead", "system/core"]


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_in_use() -> int:
    """Bytes of the C heap handed out and not yet freed, in every arena."""
    libc = ctypes.CDLL(None)
    if not hasattr(libc, "mallinfo2"):
        pytest.skip("needs glibc's mallinfo2")
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


async def test_a_spawn_ask_stop_churn_gives_its_memory_back(node):
    # Once stopped, an actor that has ended holds nothing: what a churn of
    # them took comes back, instead of lingering for as long as a stop may wait.
    # A churn runs up to 2000 cycles, fewer once its time is spent: each cycle
    # waits for several threads in turn, so a loaded machine runs fewer cycles
    # rather than running long. The bound is per cycle run.
    loop = asyncio.get_running_loop()

    async def churn(cycles, seconds):
        until = loop.time() + seconds
        done = 0
        while done < cycles and loop.time() < until:
            ref = await node.spawn(Echo(), name="churn")
            assert await ref.ask(done) == done
            await node.stop("churn")
            done += 1
        return done

    await churn(2000, 10)  # pools and tables grow to their working size
    gc.collect()
    start = heap_in_use()
    cycles = await churn(2000, 10)
    # Far less than a kilobyte per cycle; the wait ends as soon as it is met.
    await wait_for(lambda: heap_in_use() - start < cycles * 256, timeout=20)


async def test_shutdown_stops_every_actor_and_can_run_again():
    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    stopped = []

    class Tracked(Echo):
        def on_stop(self):
            stopped.append(1)

    refs = [await node.spawn(Tracked(), name=f"t{i}") for i in range(3)]
    await node.shutdown()
    assert len(stopped) == 3 and node.local_actor_names() == []
    with pytest.raises(RuntimeError):
        await refs[0].ask(1)
    await node.shutdown()


async def test_shutdown_waits_for_slow_on_stop():
    # Within its grace, each actor's on_stop runs to its end before shutdown
    # returns, sync or async.
    import time

    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    stopped = []

    class SlowSync(Echo):
        def on_stop(self):
            time.sleep(0.3)
            stopped.append("sync")

    class SlowAsync(Echo):
        async def on_stop(self):
            await asyncio.sleep(0.3)
            stopped.append("async")

    for cls in (SlowSync, SlowAsync):
        await node.spawn(cls())
    await node.shutdown()
    assert sorted(stopped) == ["async", "sync"]


class StopsWhenReleased(Echo):
    """Echo whose on_stop waits until the test releases it."""

    def __init__(self):
        self.stopping = asyncio.Event()
        self.release = asyncio.Event()

    async def on_stop(self):
        self.stopping.set()
        await self.release.wait()


async def test_a_name_spawned_while_its_last_holder_stops_is_the_new_actors(node):
    # The stop frees the name at once, and cleans up once on_stop is done.
    # An actor spawned under the name in between, by code that does not wait
    # for the stop, holds the name through that clean-up and after it.
    old = StopsWhenReleased()
    await node.spawn(old, name="svc")
    stopping = asyncio.ensure_future(node.stop("svc"))
    await old.stopping.wait()
    new = await node.spawn(Echo(), name="svc")
    old.release.set()
    assert await stopping is None
    ref = await node.resolve_named("svc")
    assert ref.actor_id == new.actor_id and await ref.ask(7) == 7
    (instance,) = await node.get_named_instances("svc")
    assert int(instance["actor_id"]) == new.actor_id.id
    with pytest.raises(RuntimeError) as e:
        await node.spawn(Echo(), name="svc")
    assert korvane_error(e.value)["kind"] == "actor_already_exists"
    # Its own stop frees it.
    await node.stop("svc")
    with pytest.raises(RuntimeError) as e:
        await node.resolve_named("svc")
    assert korvane_error(e.value)["kind"] == "named_actor_not_found"
    await node.spawn(Echo(), name="svc")


async def test_an_actor_spawned_again_by_its_own_on_stop_keeps_the_name(node):
    # A stop's clean-up follows on_stop: what on_stop spawned under the name
    # is the name's holder by then.
    class Comeback(Echo):
        def __init__(self, generation):
            self.generation = generation

        def receive(self, msg):
            return self.generation

        async def on_stop(self):
            if self.generation == 0:
                await node.spawn(Comeback(1), name="svc")

    await node.spawn(Comeback(0), name="svc")
    await node.stop("svc")
    assert await (await node.resolve_named("svc")).ask(None) == 1


async def test_a_stop_given_up_by_its_caller_still_cleans_up(node):
    # The caller stops waiting (wait_for runs out while on_stop runs); the stop
    # goes on, and once on_stop is done the name is listed nowhere.
    old = StopsWhenReleased()
    await node.spawn(old, name="svc")
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(node.stop("svc"), 0.2)
    # on_stop comes all the same, and the clean-up after it.
    await asyncio.wait_for(old.stopping.wait(), 30)
    old.release.set()
    deadline = asyncio.get_running_loop().time() + 10
    while any(r["path"] == "actors/svc" for r in await node.all_named_actors()):
        assert asyncio.get_running_loop().time() < deadline, "the name is still listed"
        await asyncio.sleep(0.01)
    with pytest.raises(RuntimeError) as e:
        await node.resolve_named("svc")
    assert korvane_error(e.value)["kind"] == "named_actor_not_found"
    assert await (await node.spawn(Echo(), name="svc")).ask(1) == 1


# How the stream is read when its actor stops, and how long each step of the
# generator takes then.
STREAM_READINGS = [("held", 0.0), ("read in a loop", 0.0), ("held, in a long step", 0.5)]


@pytest.mark.parametrize("is_async", [False, True], ids=["generator", "async generator"])
@pytest.mark.parametrize("reading,step", STREAM_READINGS, ids=[r for r, _ in STREAM_READINGS])
async def test_a_stop_ends_the_streams_of_the_actor_before_its_on_stop(node, is_async, reading, step):
    # An endless stream, held after its first item (its generator waiting for
    # room), or read in a loop, or held while its generator is in a step that
    # takes a while: the stop ends it at the generator's next step (the step
    # under way is waited for), closes the generator where it ran, and only
    # then runs on_stop. The reader gets the items sent before, then the
    # stop's error (a full stream's too), never a plain end.
    actor = Feed(is_async, step=step)
    ref = await node.spawn(actor, name="feed")
    stream = await FeedReading.start(ref, reading == "read in a loop")
    if step:
        await wait_for(actor.in_step.is_set)
    elif stream.loop is None:
        # A stream's worth ahead of the reader, and one item more (a sync
        # generator waits to send it until half the stream is free): the
        # draining waits for room from a moment after that item is made.
        await wait_for(lambda: actor.produced >= (34 if is_async else 33))
        await asyncio.sleep(0.2)
    assert actor.events == []
    await asyncio.wait_for(node.stop("feed"), 10)
    # The step under way ended first (a slow stop may let another begin).
    steps = actor.events[:-len(FEED_ENDED)]
    assert actor.events[-len(FEED_ENDED):] == FEED_ENDED and steps == ["step ended"] * len(steps)
    assert len(steps) >= 1 if step else steps == []
    got = await stream.finish(10)
    assert stream.end == "Runtime error: Actor stopped: actors/feed"
    # In order, and nothing sent before the stop is lost: at most the item
    # that waited for room is dropped; the item of the step under way is sent.
    assert got == list(range(len(got))) and actor.produced - 1 <= len(got) <= actor.produced
    assert len(got) >= (2 if step else 32)
    # Closed on the thread it ran on (the loop's for an async one).
    assert len(actor.ran_on) == 1 and actor.closed_on == actor.ran_on


async def test_a_shutdown_ends_the_streams_of_every_actor_and_runs_their_on_stop():
    # Many actors, each with an endless stream held unread: the shutdown
    # closes every generator and runs every on_stop within the grace.
    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    actors = [Feed(is_async=i % 2 == 1) for i in range(20)]
    readers = []
    for i, actor in enumerate(actors):
        ref = await node.spawn(actor, name=f"feed{i}")
        readers.append((await ref.ask("go")).stream_reader())
        assert await readers[-1].__anext__() == 0
    await wait_for(lambda: all(actor.produced >= 33 for actor in actors))
    await asyncio.wait_for(node.shutdown(), 30)
    assert [actor.events for actor in actors] == [FEED_ENDED] * len(actors)
    for i, reader in enumerate(readers):
        rest, end = await asyncio.wait_for(read_to_end(reader), 10)
        assert rest == list(range(1, len(rest) + 1)) and len(rest) >= 31
        assert end == f"Runtime error: Actor stopped: actors/feed{i}"


@pytest.mark.parametrize("is_async", [False, True], ids=["generator", "async generator"])
@pytest.mark.parametrize("how", ["stop", "shutdown"])
async def test_a_reply_made_once_the_stop_has_begun_ends_with_the_stops_error(node, is_async, how):
    # A receive still working when the stop begins, and asks queued behind it
    # that the actor may still take, reply with finite listings: each such
    # stream ends at once with the stop's error, its generator never begun,
    # never as an empty stream that looks finished. A listing that finished
    # before the stop keeps its plain end.
    actor = Listing(is_async)
    ref = await node.spawn(actor, name="listing")
    stop = functools.partial(node.stop, "listing") if how == "stop" else node.shutdown
    before, during, behind = await stop_while_replies_are_made(actor, ref, stop)
    stopped = "Runtime error: Actor stopped: actors/listing"
    assert before == (list(range(10)), None)
    assert during == ([], stopped)
    assert all(ended == ([], stopped) or ended[0] == "ask failed" for ended in behind), behind
    assert actor.began == 1



class FailsWhenFull:
    """Each ask gets a generator, async or not, that fills its stream's 32
    places and then raises; records when it has ended."""

    def __init__(self, is_async):
        self.is_async = is_async
        self.ended = threading.Event()

    def receive(self, msg):
        return self.failing_async() if self.is_async else self.failing()

    def failing(self):
        try:
            yield from range(32)
            raise ValueError("late")
        finally:
            self.ended.set()

    async def failing_async(self):
        try:
            for i in range(32):
                yield i
            raise ValueError("late")
        finally:
            self.ended.set()


@pytest.mark.parametrize("is_async", [False, True], ids=["generator", "async generator"])
async def test_a_generator_that_failed_before_the_stop_keeps_its_error_in_a_full_stream(node, is_async):
    # The generator raised while its stream, held unread, was full: its error
    # item waits for room when the stop comes. The reader still gets it after
    # the items, as the generator ended before the stop.
    actor = FailsWhenFull(is_async)
    ref = await node.spawn(actor, name="fails")
    reader = (await ref.ask("go")).stream_reader()
    await wait_for(actor.ended.is_set)
    await asyncio.wait_for(node.stop("fails"), 10)
    got = await asyncio.wait_for(read_to_end(reader), 10)
    assert got == (list(range(32)), "Runtime error: Generator error: ValueError: late")


class Subscription:
    """Each ask gets an endless async generator that yields one event, then
    awaits the next one, which never comes."""

    def __init__(self):
        self.events = []
        self.awaiting = 0

    def receive(self, msg):
        return self.events_from_now_on()

    async def events_from_now_on(self):
        never = asyncio.Event()
        try:
            yield "first"
            self.awaiting += 1
            await never.wait()
            yield "never"
        finally:
            self.events.append("generator closed")

    def on_stop(self):
        self.events.append("on_stop")


@contextlib.asynccontextmanager
async def node_on(loop_of_node):
    """A node on the running loop (whose inbox takes native calls), or on the
    loop of another thread (reached through asyncio's thread-safe calls)."""
    other = None
    if loop_of_node == "running loop":
        loop = asyncio.get_running_loop()
    else:
        loop = asyncio.new_event_loop()
        other = threading.Thread(target=loop.run_forever, daemon=True)
        other.start()
    try:
        yield await ActorSystem.create(SystemConfig.standalone(), loop)
    finally:
        if other is not None:
            loop.call_soon_threadsafe(loop.stop)
            other.join(10)
            loop.close()


LOOPS_OF_NODE = ["running loop", "loop of another thread"]


@pytest.mark.parametrize("loop_of_node", LOOPS_OF_NODE)
async def test_a_shutdown_cancels_an_async_generator_step_still_under_way_at_its_grace(loop_of_node):
    # Two subscribers, one holding its reply after the first item, the other
    # reading it in a loop; each generator awaits an event that never comes.
    # Once the grace has passed, the shutdown cancels those awaits, as it does
    # a coroutine receive's: each generator unwinds, the readers' streams end,
    # and on_stop runs after both generators have ended.
    async with node_on(loop_of_node) as node:
        actor = Subscription()
        ref = await node.spawn(actor, name="subscription")
        held = (await ref.ask("go")).stream_reader()
        assert await held.__anext__() == "first"
        read = (await ref.ask("go")).stream_reader()
        got = []

        async def read_on():
            async for item in read:
                got.append(item)

        reading = asyncio.ensure_future(read_on())
        await wait_for(lambda: actor.awaiting == 2 and got == ["first"])
        await asyncio.wait_for(node.shutdown(), 15)
        await wait_for(lambda: "on_stop" in actor.events)
        assert actor.events == ["generator closed", "generator closed", "on_stop"]
        # Each stream ends after the items sent before, with the stop's error.
        stopped = "Runtime error: Actor stopped: actors/subscription"
        with pytest.raises(RuntimeError) as e:
            await asyncio.wait_for(reading, 10)
        assert str(e.value) == stopped
        assert await asyncio.wait_for(read_to_end(held), 10) == ([], stopped)
        assert got == ["first"]


@pytest.mark.parametrize("loop_of_node", LOOPS_OF_NODE)
async def test_a_give_up_cancels_an_async_generator_step_posted_but_not_yet_begun(loop_of_node, hooks):
    # The step after the first item is posted, but held before it begins
    # (before what runs it is kept), while a shutdown waits its grace for it
    # and then gives the actor up. Let go after that, the step is cancelled
    # all the same: the generator, whose step would await an event that never
    # comes, is closed, the stream ends with the stop's error, and on_stop
    # runs.
    async with node_on(loop_of_node) as node:
        actor = Subscription()
        ref = await node.spawn(actor, name="subscription")
        hooks.hold_async_steps(True)
        try:
            reader = (await ref.ask("go")).stream_reader()
            await wait_for(lambda: hooks.hold_async_steps(True) == 1)
            hooks.release_async_steps(None)
            assert await asyncio.wait_for(reader.__anext__(), 10) == "first"
            await wait_for(lambda: hooks.hold_async_steps(True) == 1)
            await asyncio.wait_for(node.shutdown(), 15)
            # Given up with the step still held: on_stop waits for it.
            assert hooks.hold_async_steps(False) == 1 and actor.events == []
        finally:
            hooks.hold_async_steps(False)
            hooks.release_async_steps(None)
        end = await asyncio.wait_for(read_to_end(reader), 10)
        assert end == ([], "Runtime error: Actor stopped: actors/subscription")
        await wait_for(lambda: "on_stop" in actor.events)
        assert actor.events == ["generator closed", "on_stop"]


async def test_cancelling_an_ask(node):
    slow = Slow()
    ref = await node.spawn(slow)
    pending = asyncio.ensure_future(ref.ask("first"))
    await asyncio.wait_for(slow.started.wait(), 10)
    pending.cancel()
    with pytest.raises(asyncio.CancelledError):
        await pending
    slow.release.set()
    assert await asyncio.wait_for(ref.ask("second"), 10) == "second"


class Relay:
    """Asks the next actor of a chain and adds its own mark."""

    def __init__(self, next_ref, mark):
        self.next_ref, self.mark = next_ref, mark

    async def receive(self, msg):
        if self.next_ref is None:
            return [self.mark]
        return [self.mark] + await self.next_ref.ask(msg)


async def test_nested_async_asks_do_not_hold_executor_threads(node):
    chains = []
    for c in range(6):
        ref = None
        for depth in range(6):
            ref = await node.spawn(Relay(ref, f"{c}.{depth}"))
        chains.append(ref)
    replies = await asyncio.wait_for(asyncio.gather(*(r.ask(None) for r in chains)), 30)
    assert replies == [[f"{c}.{d}" for d in reversed(range(6))] for c in range(6)]


async def test_async_actors_asking_python_actors(node):
    leaf = await node.spawn(Echo())
    askers = [await node.spawn(Relay(leaf, i)) for i in range(8)]
    replies = await asyncio.wait_for(asyncio.gather(*(a.ask([i]) for i, a in enumerate(askers))), 30)
    assert replies == [[i, i] for i in range(8)]


async def test_resolve_argument_errors(node):
    with pytest.raises(TypeError):
        node.resolve_named("x", node.node_id)
    with pytest.raises(TypeError):
        node.resolve("x", None, None)
    with pytest.raises(OverflowError):
        node.resolve_named("x", -1)
    with pytest.raises(TypeError):
        node.resolve_named("x", timeout="1")
    for awaitable, exc in [
        (node.resolve_named("a//b"), ValueError),
        (node.resolve_named("x", timeout=-1), ValueError),
        (node.resolve_named("x", timeout=float("nan")), ValueError),
        (node.get_named_instances("bad name"), ValueError),
    ]:
        with pytest.raises(exc):
            await awaitable
    with pytest.raises(TypeError):
        node.remote_system(None)
    with pytest.raises(TypeError):
        node.stop(1)


async def test_proxies_dispatch_method_calls(node):
    class Counter(Dispatching):
        def __init__(self):
            self.n = 0

        def add(self, k):
            self.n += k
            return self.n

        async def total(self):
            return self.n

        def handle(self, msg):
            return ("plain", msg)

    ref = await node.spawn(Counter())
    typed = ref.as_type(Counter)
    assert await typed.add(2) == 2 and await typed.add(k=3) == 5
    assert await typed.total() == 5
    with pytest.raises(AttributeError):
        typed.missing
    assert await ref.as_any().add(1) == 6
    assert await ref.ask("hi") == ("plain", "hi")
