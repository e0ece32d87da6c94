"""The threads on which sync generators are drained: how they begin and end,
seen from the Python code that runs on them."""

import asyncio
import json
import os
import subprocess
import sys
import threading
import uuid

import pytest
from conftest import thread_names, wait_for
from test_actors import generator_pool  # noqa: F401 (a fixture)

# The prologue of the scripts run in a child process: the test hooks of the
# module, or the line "no hooks" and exit.
HOOKS = """
import asyncio, ctypes, os, sys, threading
from korvane import ActorSystem, SystemConfig, _core

lib = ctypes.PyDLL(_core.__file__)
try:
    generator_threads = lib.korvane_test_generator_threads
except AttributeError:
    print("no hooks")
    raise SystemExit
generator_threads.argtypes = [ctypes.py_object, ctypes.py_object]
generator_threads.restype = ctypes.py_object
thread_states = lib.korvane_test_thread_states
thread_states.restype = ctypes.py_object

def generator_threads_alive():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except (FileNotFoundError, ProcessLookupError):
            pass
    return sum(name.startswith("python-gen-") for name in names)

async def until(predicate, seconds=10):
    for _ in range(int(seconds * 100)):
        if predicate():
            return True
        await asyncio.sleep(0.01)
    return False
"""


def run_child(script: str, *args: str, timeout: float = 60, flags: tuple[str, ...] = (),
              env: dict[str, str] | None = None) -> subprocess.CompletedProcess:
    try:
        # Run as this process is: without the site module when it is, so that
        # the module under test is the same.
        no_site = ["-S"] if sys.flags.no_site else []
        out = subprocess.run([sys.executable, *no_site, *flags, "-c", HOOKS + script, *args], capture_output=True,
                             text=True, timeout=timeout, env=None if env is None else {**os.environ, **env})
    except subprocess.TimeoutExpired:
        pytest.fail("the child process did not exit")
    if out.stdout == "no hooks\n":
        pytest.skip("the module was built without test hooks")
    return out


# The generator keeps, in a threading.local, a value whose finalizer runs C
# code that takes the interpreter lock and lets it go itself. The value is
# finalized when the generator's thread ends.
FINALIZER_TAKES_THE_LOCK = """
import ctypes.util, sqlite3

local = threading.local()
finalized = threading.Event()

class Connection:
    # A per-thread sqlite3 connection with a function of its own: closing it
    # releases the function from inside the library.
    def __init__(self):
        self.db = sqlite3.connect(":memory:")
        self.db.create_function("twice", 1, lambda x: 2 * x)
        assert self.db.execute("select twice(21)").fetchone() == (42,)

    def __del__(self):
        self.db.close()
        finalized.set()

libc = ctypes.CDLL(ctypes.util.find_library("c"))
COMPARE = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int))

class Sorted:
    # A C library function calling back into Python.
    def __del__(self):
        numbers = (ctypes.c_int * 4)(3, 1, 4, 2)
        compare = COMPARE(lambda a, b: a[0] - b[0])
        libc.qsort(numbers, len(numbers), ctypes.sizeof(ctypes.c_int), compare)
        assert list(numbers) == [1, 2, 3, 4]
        finalized.set()

class Keeper:
    def receive(self, n):
        local.value = {"sqlite3": Connection, "ctypes": Sorted}[sys.argv[1]]()
        yield from range(n)

async def main():
    generator_threads(0.0, 0)
    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    ref = await node.spawn(Keeper())
    items = [item async for item in (await ref.ask(5)).stream_reader()]
    assert items == list(range(5)), items
    # The thread ends, and the value's finalizer runs on it, as it goes.
    assert await until(lambda: finalized.is_set() and generator_threads_alive() == 0)
    await asyncio.sleep(0.2)
    await node.shutdown()
    print("done")

asyncio.run(main())
"""


@pytest.mark.parametrize("value", ["sqlite3", "ctypes"])
def test_a_thread_local_finalizer_that_takes_the_lock_itself(value):
    out = run_child(FINALIZER_TAKES_THE_LOCK, value)
    assert out.returncode == 0 and out.stdout == "done\n", (out.returncode, out.stderr[-2000:])


# Generators that each set the thread's sentinel, the lock that the threading
# module's threads hold until their thread state is gone, and end, one thread
# after another. Each sentinel is released once, when its thread ends: the
# debug allocator fills what is freed, so a second release, of the weak
# reference the state keeps to the lock, touches freed memory.
SENTINEL_RELEASED_AS_THE_THREAD_ENDS = """
import _thread

sentinels = []

class Sentinel:
    def receive(self, n):
        lock = _thread._set_sentinel()
        lock.acquire()
        sentinels.append(lock)
        yield from range(n)

async def main():
    generator_threads(0.0, 0)
    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    ref = await node.spawn(Sentinel())
    for round in range(5):
        items = [item async for item in (await ref.ask(3)).stream_reader()]
        assert items == [0, 1, 2], items
        assert await until(lambda: generator_threads_alive() == 0)
        assert len(sentinels) == round + 1
        assert sentinels[-1].acquire(timeout=10), "the sentinel was not released as its thread ended"
    await node.shutdown()
    print("done")

asyncio.run(main())
"""


def test_a_generator_thread_that_sets_its_sentinel_releases_it_once():
    import _thread

    if not hasattr(_thread, "_set_sentinel"):
        pytest.skip("this interpreter keeps no sentinel in the thread state")
    out = run_child(SENTINEL_RELEASED_AS_THE_THREAD_ENDS, flags=("-X", "dev"), env={"PYTHONMALLOC": "debug"})
    assert out.returncode == 0 and out.stdout == "done\n", (out.returncode, out.stderr[-2000:])


@pytest.mark.parametrize("finalizer", ["current_thread", "logging"])
async def test_a_thread_local_finalizer_leaves_no_dummy_thread(node, generator_pool, finalizer):
    # A finalizer run as a generator thread ends may ask which thread it is
    # on, as logging does: the record that makes of the thread goes with it,
    # with whatever the threading module keeps for it in thread-local values.
    import gc
    import logging
    import weakref

    generator_pool.configure(idle=0.05)
    local = threading.local()
    logger = logging.getLogger("korvane.tests.finalizer")
    logger.setLevel(logging.INFO)
    logger.addHandler(logging.NullHandler())
    logger.propagate = False
    finalized, records, natives = [], [], set()

    class Value:
        def __del__(self):
            if finalizer == "logging":
                logger.info("value released")
            else:
                threading.current_thread()
            finalized.append(threading.get_ident())
            records.append(weakref.ref(threading.current_thread()))

    class Keeper:
        def receive(self, n):
            natives.add(threading.get_native_id())
            local.value = Value()
            yield from range(n)

    def alive(tids):
        return tids & {int(task) for task in os.listdir("/proc/self/task")}

    ref = await node.spawn(Keeper())
    for _ in range(3):
        replies = [await ref.ask(10) for _ in range(20)]
        assert await asyncio.gather(*(r.stream_reader().__anext__() for r in replies)) == [0] * 20
        del replies
    await wait_for(lambda: len(finalized) == 60 and not alive(natives))
    left = set(finalized) & set(threading._active)
    assert not left, [threading._active[ident].name for ident in left]
    gc.collect()
    assert [record() for record in records] == [None] * 60


async def test_a_generator_thread_is_the_thread_its_state_names(node, generator_pool):
    # A generator thread's thread state is made for it by its starter, on
    # another thread: Python must still see the generator where it runs, under
    # the thread's own identity, on new threads and reused ones alike.
    generator_pool.configure(idle=0.2)
    together = 6
    met = threading.Barrier(together)
    seen = []

    class Inspecting:
        def receive(self, _):
            met.wait(10)  # every generator of a round on a thread of its own
            ident = threading.get_ident()
            own_frame = sys._current_frames().get(ident) is sys._getframe()
            seen.append((own_frame, generator_pool.state_ids(), (ident, threading.get_native_id())))
            yield 1

    def generator_threads():
        return sum(name.startswith("python-gen-") for name in thread_names())

    ref = await node.spawn(Inspecting())
    for fresh in (True, False, True):
        if fresh:
            await wait_for(lambda: generator_threads() == 0)
        replies = [await ref.ask(None) for _ in range(together)]
        assert await asyncio.gather(*(r.stream_reader().__anext__() for r in replies)) == [1] * together
        del replies
    assert len(seen) == 3 * together
    assert all(own_frame and state == thread for own_frame, state, thread in seen), seen
    assert len({thread for _, _, thread in seen}) >= together, seen


# Bursts of streams, each on a thread that begins and ends with it, while
# another thread dumps the stacks of all threads. The threads that live as
# long as the process (runtime and executor threads) make their states first.
DUMP_WHILE_THREADS_COME_AND_GO = """
import faulthandler, json, time

generator_threads(0.0, 0)
# The lock changes hands often, so that threads begin often while stacks are
# being dumped.
sys.setswitchinterval(0.0001)
stop = threading.Event()
dumps = 0
met = threading.Barrier(4)

def dump():
    global dumps
    with open(os.devnull, "w") as sink:
        while not stop.is_set():
            faulthandler.dump_traceback(sink, all_threads=True)
            dumps += 1

class Meeting:
    def receive(self, _):
        met.wait(10)

class Counting:
    def receive(self, n):
        yield from range(n)

async def read(reply):
    return [i async for i in reply.stream_reader()]

async def main():
    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    # Streams of actors spread over the runtime threads, and a call that
    # needs every executor thread at once.
    refs = [await node.spawn(Counting()) for _ in range(4 * os.cpu_count())]
    for ref in refs:
        assert await read(await ref.ask(3)) == [0, 1, 2]
    meetings = [await node.spawn(Meeting()) for _ in range(4)]
    await asyncio.gather(*(meeting.ask(None) for meeting in meetings))
    dumper = threading.Thread(target=dump)
    dumper.start()
    streams = 0
    deadline = time.monotonic() + float(sys.argv[1])
    while time.monotonic() < deadline:
        replies = [await ref.ask(3) for _ in range(30)]
        assert await asyncio.gather(*(read(reply) for reply in replies)) == [[0, 1, 2]] * len(replies)
        streams += len(replies)
    stop.set()
    dumper.join()
    await node.shutdown()
    print(json.dumps({"streams": streams, "dumps": dumps}), file=sys.stderr)
    print("done")

asyncio.run(main())
"""


def test_dumping_all_threads_while_generator_threads_begin_and_end():
    out = run_child(DUMP_WHILE_THREADS_COME_AND_GO, "5")
    assert out.returncode == 0 and out.stdout == "done\n", (out.returncode, out.stderr[-2000:])


# Streams asked for while the process may start no more threads: each ends
# with the error item, and once the limit is lifted streams are served again.
# No thread can start meanwhile, and every thread state but those of live
# threads has gone, so a state left behind by each refused stream would
# outnumber the threads. The streams themselves show whether the limit binds:
# a thread start of the threading module that fails leaves a thread state of
# its own behind. argv: how to limit ("cgroup" with the group's directory, or
# "rlimit").
AT_THE_THREAD_LIMIT = """
import json, resource

class Endless:
    def receive(self, _):
        while True:
            yield b"x"

def limit(on):
    if sys.argv[1] == "cgroup":
        if on:
            with open(os.path.join(sys.argv[2], "cgroup.procs"), "w") as procs:
                procs.write(str(os.getpid()))
        with open(os.path.join(sys.argv[2], "pids.max"), "w") as cap:
            cap.write("1" if on else "max")
    else:
        soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
        if on:
            limit.saved = soft
        resource.setrlimit(resource.RLIMIT_NPROC, (1 if on else limit.saved, hard))

async def first_items(ref, count):
    replies = [await ref.ask(None) for _ in range(count)]
    got = []
    for reply in replies:
        reader = reply.stream_reader()
        try:
            got.append((await asyncio.wait_for(reader.__anext__(), 10)).decode())
        except RuntimeError as e:
            got.append(str(e))
    return got

async def main():
    node = await ActorSystem.create(SystemConfig.standalone(), asyncio.get_running_loop())
    ref = await node.spawn(Endless())
    # Every thread but the generators' is running before the limit is set.
    assert await first_items(ref, 1) == ["x"]
    generator_threads(0.0, 0)
    assert await until(lambda: generator_threads_alive() == 0)
    limit(True)
    try:
        threads = len(os.listdir("/proc/self/task"))
        refused = await first_items(ref, threads + 10)
        states = thread_states()
    finally:
        limit(False)
    if "x" in refused:
        print(json.dumps({"unlimited": True}))
        return
    served = await first_items(ref, 2)
    print(json.dumps({"refused": sorted(set(refused)), "served": served, "threads": threads, "states": states}))
    await node.shutdown()

asyncio.run(main())
"""


def pids_cgroup():
    """A new pids cgroup this process may fill, or None."""
    for root in ("/sys/fs/cgroup/pids", "/sys/fs/cgroup"):
        path = os.path.join(root, f"korvane-test-{uuid.uuid4().hex[:12]}")
        try:
            os.mkdir(path)
        except OSError:
            continue
        if os.path.exists(os.path.join(path, "pids.max")):
            return path
        os.rmdir(path)
    return None


def test_a_real_thread_limit_fails_the_streams_it_refuses():
    # The thread start itself fails, as it does at the process's task limit:
    # no crash, each stream says why it got no thread, no thread state is
    # left behind, and the pool serves streams again once threads can start.
    if os.geteuid() != 0:
        out = run_child(AT_THE_THREAD_LIMIT, "rlimit")
    else:
        group = pids_cgroup()
        if group is None:
            pytest.skip("no pids cgroup can be made, and a task limit does not bind root")
        try:
            out = run_child(AT_THE_THREAD_LIMIT, "cgroup", group)
        finally:
            os.rmdir(group)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    result = json.loads(out.stdout)
    if result.get("unlimited"):
        pytest.skip("the task limit did not bind")
    reason = "Runtime error: no thread could be started for the generator: Resource temporarily unavailable"
    assert result["refused"] == [reason], result
    assert result["served"] == ["x", "x"], result
    assert result["states"] <= result["threads"], result
