"""The pool of executor threads that runs the actors' Python methods."""

import asyncio
import os
import threading

import pytest
from conftest import wait_for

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


def thread_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names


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
