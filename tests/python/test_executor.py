"""The pool of executor threads that runs the actors' Python methods."""

import asyncio
import subprocess
import sys
import threading
import time

import pytest
from conftest import korvane_error, thread_names, wait_for

from korvane import ActorSystem, SystemConfig

NODE_SCRIPT = """
import asyncio, sys
from korvane import ActorSystem, SystemConfig

class Echo:
    def receive(self, msg):
        return msg

async def main():
    nodes = [await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop()) for _ in range(2)]
    refs = [await n.spawn(Echo()) for n in nodes]
    assert [await r.ask(i) for i, r in enumerate(refs)] == [0, 1]
    {tail}

asyncio.run(main())
"""


async def test_four_named_threads(node):
    ref = await node.spawn(type("A", (), {"receive": lambda self, m: m})())
    await ref.ask(1)
    executor = sorted(n for n in thread_names() if n.startswith("python-exec"))
    assert executor == [f"python-exec-{i}" for i in range(4)]


def test_logs_name_the_threads(python_subprocess):
    out = python_subprocess(NODE_SCRIPT.format(tail=""),
                            {"KORVANE_INIT_TRACING": "1", "KORVANE_LOG": "_core::python_executor=debug"})
    assert out.returncode == 0, out.stderr
    assert out.stdout.count("Python executor initialized with 4 threads") == 1
    for i in range(4):
        assert f"thread=python-executor-{i}" in out.stdout


async def test_a_fifth_call_waits_for_a_free_thread():
    # Two nodes share the pool: four blocked receives hold every thread.
    nodes = [await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop()) for _ in range(2)]
    gate = threading.Event()
    entered = []

    class Blocking:
        def receive(self, msg):
            entered.append(msg)
            gate.wait(30)
            return msg

    refs = [await nodes[i % 2].spawn(Blocking()) for i in range(5)]
    try:
        calls = [asyncio.ensure_future(r.ask(i)) for i, r in enumerate(refs)]
        await wait_for(lambda: len(entered) == 4)
        await asyncio.sleep(0.05)
        assert len(entered) == 4
        gate.set()
        assert sorted(await asyncio.gather(*calls)) == [0, 1, 2, 3, 4]
    finally:
        gate.set()
        for n in nodes:
            await n.shutdown()


async def test_failed_starts_leave_the_pool_working(node):
    class NoStart:
        def on_start(self, actor_id):
            raise KeyError("start")

        def receive(self, msg):
            return msg

    for _ in range(6):
        await node.spawn(NoStart())
    ref = await node.spawn(type("B", (), {"receive": lambda self, m: m * 2})())
    assert await ref.ask(21) == 42


@pytest.mark.parametrize("tail", [
    "",
    # A sync receive in progress, a coroutine pending on the loop and a
    # generator waiting for room in its full stream.
    "import threading\n"
    "    class Sleepy:\n"
    "        def receive(self, m):\n"
    "            threading.Event().wait(0.2)\n"
    "    class Pending:\n"
    "        async def receive(self, m):\n"
    "            await asyncio.sleep(3600)\n"
    "    class Endless:\n"
    "        def receive(self, m):\n"
    "            while True:\n"
    "                yield b'x'\n"
    "    for cls in (Sleepy, Pending):\n"
    "        await (await nodes[0].spawn(cls())).tell(None)\n"
    "    held = await (await nodes[1].spawn(Endless())).ask(None)\n"
    "    await asyncio.sleep(0.1)\n",
])
def test_exit_without_shutdown_is_clean(python_subprocess, tail):
    out = python_subprocess(NODE_SCRIPT.format(tail=tail))
    assert out.returncode == 0, out.stderr
    assert "terminate" not in out.stderr and "Abort" not in out.stderr, out.stderr
    # What the actors still hold is released by the process's end, no leak.
    assert "leaked" not in out.stderr, out.stderr


DAEMON_ASKERS = """
import asyncio, threading
from korvane import ActorSystem, SystemConfig

class Sync:
    def receive(self, msg):
        return msg

class Async:
    async def receive(self, msg):
        await asyncio.sleep(0)
        return msg

started = threading.Barrier(5)

async def churn():
    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    refs = [await node.spawn(Sync()), await node.spawn(Async())]
    started.wait()
    while True:
        await asyncio.gather(*(r.ask(i) for i in range(20) for r in refs))

for _ in range(4):
    threading.Thread(target=lambda: asyncio.run(churn()), daemon=True).start()
started.wait()
print("exiting")
"""


def test_exit_while_daemon_threads_ask(python_subprocess):
    # Event loops in daemon threads keep asking while the interpreter exits.
    for _ in range(3):
        out = python_subprocess(DAEMON_ASKERS)
        assert out.returncode == 0 and out.stdout == "exiting\n", out.stderr


def test_jobs_run_first_in_first_out_and_a_faulty_job_ends_its_thread():
    import ctypes

    from korvane import _core

    try:
        fifo = ctypes.PyDLL(_core.__file__).korvane_test_executor_fifo
    except AttributeError:
        pytest.skip("the module was built without test hooks")
    fifo.argtypes = [ctypes.py_object]
    fifo.restype = ctypes.py_object
    order, accepted_after_fault = fifo(50)
    assert order == list(range(50))
    # With its only thread gone, the pool refuses further jobs.
    assert accepted_after_fault is False



def run_to_exit(script: str, timeout: float = 60) -> subprocess.CompletedProcess:
    """Runs the script in a fresh interpreter; fails the test if it does not exit.

    A loaded machine takes several seconds for a script that exits in one when
    quiet: the time given only tells a hang from a slow exit."""
    try:
        return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the process did not exit")


STUCK_SCRIPT = """
import asyncio, threading, time
from korvane import ActorSystem, SystemConfig

entered = threading.Event()

class Stuck:
    def receive(self, msg):
        if msg == "generator":
            return self.stuck()
        entered.set()
        if msg == "sleep":
            time.sleep(30)
        else:
            threading.Event().wait()

    def stuck(self):
        yield 1
        entered.set()
        threading.Event().wait()

async def main():
    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    for msg in ("wait", "sleep", "generator"):
        entered.clear()
        ref = await node.spawn(Stuck())
        if msg == "generator":
            held = await ref.ask(msg)
            assert await held.stream_reader().__anext__() == 1
        else:
            await ref.tell(msg)
        while not entered.is_set():
            await asyncio.sleep(0.01)

asyncio.run(main())
print("exiting")
"""


def test_exit_while_a_sync_receive_never_returns():
    # The process does not wait for Python code that has released the lock
    # and will not come back, in a receive or in a generator being drained.
    started = time.monotonic()
    out = run_to_exit(STUCK_SCRIPT)
    assert out.returncode == 0 and out.stdout == "exiting\n", out.stderr
    assert time.monotonic() - started < 10


LEFT_BEHIND_SCRIPT = """
import asyncio, json, threading
from korvane import ActorSystem, SystemConfig

entered = [threading.Event(), threading.Event()]
release = threading.Event()
stopped = [threading.Event(), threading.Event(), threading.Event()]

class Stuck:
    def receive(self, msg):
        entered[0].set()
        release.wait()
        print("stuck receive returned", flush=True)

    def on_stop(self):
        print("stuck stopped", flush=True)
        stopped[0].set()

class Busy:
    async def receive(self, msg):
        entered[1].set()
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            await asyncio.sleep(0.2)
            print("cancelled", flush=True)
            raise

    async def on_stop(self):
        print("busy stopped", flush=True)
        stopped[1].set()

class Streams:
    def receive(self, msg):
        # More than the stream holds: the generator waits for the reader.
        return (i for i in range(100))

    def on_stop(self):
        print("streams stopped", flush=True)
        stopped[2].set()

def error_of(result):
    return json.dumps([type(result).__name__, str(result)])

async def main():
    loop = asyncio.get_running_loop()
    nodes = [await ActorSystem.create(SystemConfig.standalone(), loop) for _ in range(2)]
    refs = [await nodes[0].spawn(Stuck()), await nodes[1].spawn(Busy()), await nodes[0].spawn(Streams())]
    # A stream is being read when the node shuts down: the shutdown ends it.
    reader = (await refs[2].ask("go")).stream_reader()
    assert await reader.__anext__() == 0
    asks = [asyncio.ensure_future(ref.ask(i)) for i, ref in enumerate(refs[:2])]
    while not all(event.is_set() for event in entered):
        await asyncio.sleep(0.01)
    # Queued behind each: they fail too, once the actors are given up.
    asks += [asyncio.ensure_future(refs[i % 2].ask(i)) for i in range(2, 10)]
    # Both nodes shut down at once, so the two graces overlap.
    await asyncio.gather(*(node.shutdown() for node in nodes))
    for result in await asyncio.wait_for(asyncio.gather(*asks, return_exceptions=True), 5):
        print(error_of(result), flush=True)
    # The actor whose stream was read has stopped, and takes no more asks.
    try:
        await asyncio.wait_for(refs[2].ask("late"), 5)
    except RuntimeError as e:
        print(error_of(e), flush=True)
    # Cut short, it ends with the stop's error, never as if finished.
    rest, ended = [], None
    try:
        async for i in reader:
            rest.append(i)
    except RuntimeError as e:
        ended = str(e)
    assert ended == f"Runtime error: Actor stopped: {refs[2].actor_id.id:032x}", ended
    assert rest == list(range(1, len(rest) + 1)) and len(rest) < 99, rest
    print("stream read", flush=True)
    # The stuck receive is still running: its on_stop waits for it.
    release.set()
    while not all(event.is_set() for event in stopped):
        await asyncio.sleep(0.01)

asyncio.run(main())
print("exiting")
"""


def test_asks_of_actors_left_behind_by_shutdown_fail():
    # Each busy actor is left after its 5 s grace; the asks it was serving
    # fail, and so do those queued behind; the busy coroutine is cancelled,
    # and the process exits. No actor's on_stop runs beside its code: the busy
    # one's once its coroutine has unwound, the stuck one's once its receive
    # has returned, long after the shutdown. The actor whose stream is read
    # has it ended by the shutdown, and stops then.
    import json

    out = run_to_exit(LEFT_BEHIND_SCRIPT)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    events = [line for line in lines if not line.startswith("[")]
    # Each actor's lines in their order; the actors' lines interleave.
    for own in (["stuck receive returned", "stuck stopped", "exiting"], ["cancelled", "busy stopped", "exiting"],
                ["streams stopped", "stream read", "exiting"]):
        assert [e for e in events if e in own] == own, out.stdout
    assert len(events) == 7, out.stdout
    errors = []
    for line in lines:
        if line.startswith("["):
            kind, text = json.loads(line)
            assert kind == "RuntimeError", line
            errors.append(korvane_error(RuntimeError(text)))
    assert [e["kind"] for e in errors[:10]] == ["actor_stopped"] * 10, errors
    assert errors[10]["message"] == "Actor mailbox closed" and len(errors) == 11, errors
    # The stuck actor's on_stop came after the asks had all failed.
    last_error = max(i for i, line in enumerate(lines) if line.startswith("["))
    assert lines.index("stuck stopped") > last_error, out.stdout


HOLDER_SCRIPT = """
import asyncio
from korvane import ActorSystem, Message, SystemConfig

class Holder:
    def on_start(self, actor_id):
        self.actor_id = actor_id

    def receive(self, msg):
        self.last = msg
        return msg

async def main():
    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    ref = await node.spawn(Holder(), name="holder")
    assert (await ref.ask(Message("t", b"x"))).payload == b"x"

asyncio.run(main())
print("exiting")
"""


def test_exit_without_shutdown_reports_no_leak(python_subprocess):
    # The binding objects an actor still holds are released by the process's
    # end: they are no reference counting fault to report.
    out = python_subprocess(HOLDER_SCRIPT)
    assert out.returncode == 0 and out.stdout == "exiting\n", out.stderr
    assert "leaked" not in out.stderr, out.stderr


ENDING_GENERATOR_THREADS = """
import asyncio, ctypes, threading
from korvane import ActorSystem, SystemConfig, _core

try:
    idle = ctypes.PyDLL(_core.__file__).korvane_test_generator_threads
except AttributeError:
    print("no hooks")
    raise SystemExit
idle.argtypes = [ctypes.py_object, ctypes.py_object]
idle.restype = ctypes.py_object
# Generator threads end as soon as they are idle.
idle(0.0, 0)
local = threading.local()

class Gen:
    def receive(self, n):
        local.value = bytearray(1000)
        threading.current_thread()
        yield from range(n)

rounds = threading.Semaphore(0)

async def churn():
    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    ref = await node.spawn(Gen())
    while True:
        replies = [await ref.ask(i % 40) for i in range(10)]
        for reply in replies:
            async for _ in reply.stream_reader():
                pass
        rounds.release()

for _ in range(2):
    threading.Thread(target=lambda: asyncio.run(churn()), daemon=True).start()
for _ in range(20):
    rounds.acquire()
print("exiting")
"""


@pytest.mark.timeout(300)
def test_exit_while_generator_threads_end():
    # Generator threads end, and take their thread states with them, while
    # the interpreter exits.
    for _ in range(3):
        out = run_to_exit(ENDING_GENERATOR_THREADS)
        if out.stdout == "no hooks\n":
            pytest.skip("the module was built without test hooks")
        assert out.returncode == 0 and out.stdout == "exiting\n", out.stderr
