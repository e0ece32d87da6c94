"""Generator streams: items per second from a sync and an async generator.

Cases: an actor whose receive is a sync generator and one whose receive is an
async generator, each read by a Python reader in the same process (local) and
in another process over 127.0.0.1 (remote). The floor beside them is the same
generator run on a plain thread whose items reach this loop through
call_soon_threadsafe, at most 32 ahead of the reader.

With BENCH_REFERENCE set to a directory holding another build of the package
(a directory with korvane/ in it), the same cases also run against that build,
in the same run, and both columns are printed side by side.

    PYTHONPATH=build/bench/python .venv/bin/python -S bench/bench_generators.py
"""

import asyncio
import json
import os
import statistics
import subprocess
import sys
import threading
import time

ITEMS = int(os.environ.get("BENCH_ITEMS", "20000"))
REPEATS = int(os.environ.get("BENCH_REPEATS", "5"))
BUFFER = 32


class SyncGen:
    def receive(self, n):
        for i in range(n):
            yield i


class AsyncGen:
    async def receive(self, n):
        for i in range(n):
            yield i


async def read_stream(ref, n):
    """Seconds to read a stream of n items, checking that all came."""
    start = time.perf_counter()
    reply = await ref.ask(n)
    count = 0
    async for _ in reply.stream_reader():
        count += 1
    elapsed = time.perf_counter() - start
    if count != n:
        raise RuntimeError(f"{count} items of {n}")
    return elapsed


async def rate(ref, repeats):
    await read_stream(ref, min(ITEMS, 2000))
    return [ITEMS / await read_stream(ref, ITEMS) for _ in range(repeats)]


async def thread_floor(repeats):
    """The same generator on a plain thread, its items handed to the loop."""
    loop = asyncio.get_running_loop()

    async def once():
        queue = asyncio.Queue()
        room = threading.Semaphore(BUFFER)
        end = object()

        def produce():
            for item in SyncGen().receive(ITEMS):
                room.acquire()
                loop.call_soon_threadsafe(queue.put_nowait, item)
            room.acquire()
            loop.call_soon_threadsafe(queue.put_nowait, end)

        start = time.perf_counter()
        threading.Thread(target=produce, daemon=True).start()
        count = 0
        while (await queue.get()) is not end:
            room.release()
            count += 1
        assert count == ITEMS
        return ITEMS / (time.perf_counter() - start)

    return [await once() for _ in range(repeats)]


async def serve():
    """The peer process: both generator actors, named, until stdin closes."""
    from korvane import ActorSystem, SystemConfig

    loop = asyncio.get_running_loop()
    node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0"), loop)
    for label, actor in (("sync", SyncGen()), ("async", AsyncGen())):
        await node.spawn(actor, name=f"bench/{label}-gen")
    print(node.addr, flush=True)
    await loop.run_in_executor(None, sys.stdin.readline)
    await node.shutdown()


def python_command():
    """This interpreter with its flags: the peer imports the same korvane."""
    return [sys.executable] + (["-S"] if sys.flags.no_site else [])


async def measure():
    from korvane import ActorSystem, SystemConfig

    loop = asyncio.get_running_loop()
    figures = {}
    node = await ActorSystem.create(SystemConfig.standalone(), loop)
    for label, actor in (("sync", SyncGen()), ("async", AsyncGen())):
        figures[f"local, {label} generator"] = await rate(await node.spawn(actor), REPEATS)
    await node.shutdown()

    peer = subprocess.Popen(python_command() + [__file__, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        addr = (await asyncio.wait_for(asyncio.to_thread(peer.stdout.readline), 60)).strip()
        if not addr:
            raise RuntimeError("the peer process did not start")
        node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([addr]), loop)
        for label in ("sync", "async"):
            ref = await node.resolve_named(f"bench/{label}-gen", timeout=20)
            if ref.is_local():
                raise RuntimeError("the generator actor resolved to this process")
            figures[f"remote, {label} generator"] = await rate(ref, REPEATS)
        await node.shutdown()
    finally:
        peer.communicate("\n", timeout=60)
    figures["floor: plain thread to this loop"] = await thread_floor(REPEATS)
    return figures


def reference_figures(path):
    """The same cases against the build under `path`, in a child process."""
    env = dict(os.environ, PYTHONPATH=path, BENCH_REFERENCE="", BENCH_JSON="1")
    out = subprocess.run(python_command() + [__file__], env=env, capture_output=True, text=True, timeout=1800)
    if out.returncode != 0:
        print(f"the reference run failed: {out.stderr[-500:]}")
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def cell(values):
    if not values:
        return f"{'-':>24}"
    median = statistics.median(values)
    return f"{median:>10,.0f}/s {1e6 / median:>7.1f} µs"


def main():
    if sys.argv[1:] == ["serve"]:
        asyncio.run(serve())
        return
    figures = asyncio.run(measure())
    if os.environ.get("BENCH_JSON"):
        print(json.dumps(figures))
        return
    import korvane

    reference_path = os.environ.get("BENCH_REFERENCE")
    reference = reference_figures(reference_path) if reference_path else None
    print(f"{ITEMS} items per stream, median of {REPEATS} runs (items per second, µs per item); "
          f"korvane from {os.path.dirname(korvane.__file__)}")
    header = f"{'case':<36} {'this build':>24}"
    if reference is not None:
        header += f" {'reference':>24} {'ratio':>6}"
    print(header)
    for case, values in figures.items():
        line = f"{case:<36} {cell(values)}"
        if reference is not None:
            theirs = reference.get(case, [])
            ratio = statistics.median(values) / statistics.median(theirs) if theirs else float("nan")
            line += f" {cell(theirs)} {ratio:>6.2f}"
        print(line)
    if reference is not None:
        print(f"reference: {reference_path}; ratio = this build's items/s over the reference's")


if __name__ == "__main__":
    main()
