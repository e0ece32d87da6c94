"""Generator streams: items per second and CPU per item, from sync and async generators.

Cases: an actor whose receive is a sync generator and one whose receive is an
async generator, each read by a Python reader in the same process (local) and
in another process over 127.0.0.1 (remote). Then, locally, sync generator
streams many at a time: 8 and 64 streams read concurrently, and a thousand
streams asked first and left paused (each holding a full stream) before they
are read to their end one after another, with what the paused streams hold
(resident memory and address space per stream). The floor beside them is the
same generator run on a plain thread whose items reach this loop through
call_soon_threadsafe, at most 32 ahead of the reader.

CPU per item is this process's CPU time (every thread's) over the items read,
and so are its context switches per item, which a busy machine moves less than
the time; for the remote cases the serving process's are not in them.

With BENCH_REFERENCE set to a directory holding another build of the package
(a directory with korvane/ in it), the same cases also run against that build,
in the same run, and both columns are printed side by side.

BENCH_ITEMS (items per stream of the first cases), BENCH_REPEATS,
BENCH_CONCURRENT_ITEMS (items of the streams read at once, between them),
BENCH_PAUSED (how many paused streams; a list such as 1000,5000 runs each) and
BENCH_PAUSED_ITEMS (items per paused stream) scale the cases.

    PYTHONPATH=build/bench/python .venv/bin/python -S bench/bench_generators.py
"""

import asyncio
import json
import os
import resource
import statistics
import subprocess
import sys
import threading
import time

ITEMS = int(os.environ.get("BENCH_ITEMS", "20000"))
REPEATS = int(os.environ.get("BENCH_REPEATS", "5"))
CONCURRENT_ITEMS = int(os.environ.get("BENCH_CONCURRENT_ITEMS", "16000"))
PAUSED = [int(n) for n in os.environ.get("BENCH_PAUSED", "1000").split(",") if n]
PAUSED_ITEMS = int(os.environ.get("BENCH_PAUSED_ITEMS", "100"))
BUFFER = 32


class SyncGen:
    def receive(self, n):
        for i in range(n):
            yield i


class AsyncGen:
    async def receive(self, n):
        for i in range(n):
            yield i


def switches():
    """Context switches of this process's threads so far, ended ones included."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_nvcsw + usage.ru_nivcsw


class Clock:
    """From its start: (items per second, CPU µs per item, context switches
    per item)."""

    def __init__(self):
        self.wall, self.cpu, self.switches = time.perf_counter(), time.process_time(), switches()

    def sample(self, items):
        wall, cpu = time.perf_counter() - self.wall, time.process_time() - self.cpu
        return [items / wall, 1e6 * cpu / items, (switches() - self.switches) / items]


async def read_reply(reply, n):
    """Reads a stream reply to its end, checking that its n items came."""
    count = 0
    async for _ in reply.stream_reader():
        count += 1
    if count != n:
        raise RuntimeError(f"{count} items of {n}")


async def read_stream(ref, n):
    """Asks for a stream of n items and reads it to its end."""
    await read_reply(await ref.ask(n), n)


async def rate(ref, repeats):
    await read_stream(ref, min(ITEMS, 2000))
    samples = []
    for _ in range(repeats):
        clock = Clock()
        await read_stream(ref, ITEMS)
        samples.append(clock.sample(ITEMS))
    return samples


async def concurrent_rate(ref, streams, repeats):
    """Streams read all at once, CONCURRENT_ITEMS items between them."""
    items = CONCURRENT_ITEMS // streams
    samples = []
    for _ in range(repeats + 1):
        clock = Clock()
        await asyncio.gather(*(read_stream(ref, items) for _ in range(streams)))
        samples.append(clock.sample(streams * items))
    # The first round starts the threads it needs.
    return samples[1:]


def memory():
    """This process's (resident kB, address space kB, threads)."""
    fields = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            fields[name] = int(value.split()[0]) if name in ("VmRSS", "VmSize", "Threads") else None
    return fields["VmRSS"], fields["VmSize"], fields["Threads"]


async def settled():
    """Waits until this process's thread count and memory stop moving."""
    last = None
    for _ in range(600):
        await asyncio.sleep(0.2)
        now = memory()
        if now == last:
            return now
        last = now
    return last


async def paused_streams(ref, streams):
    """Streams asked for first and left paused, their generators waiting on a
    full stream; then read to their end, in the order they were asked for.
    The rate, and what each paused stream holds (resident kB, address space
    MB)."""
    await read_stream(ref, PAUSED_ITEMS)
    before = await settled()
    replies = [await ref.ask(PAUSED_ITEMS) for _ in range(streams)]
    paused = await settled()
    clock = Clock()
    for reply in replies:
        await read_reply(reply, PAUSED_ITEMS)
    sample = clock.sample(streams * PAUSED_ITEMS)
    held = [(paused[0] - before[0]) / streams, (paused[1] - before[1]) / streams / 1024, 0]
    return [sample], [held]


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

        clock = Clock()
        threading.Thread(target=produce, daemon=True).start()
        count = 0
        while (await queue.get()) is not end:
            room.release()
            count += 1
        assert count == ITEMS
        return clock.sample(ITEMS)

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
    ref = await node.spawn(SyncGen())
    for streams in (8, 64):
        figures[f"local, {streams} sync streams at once"] = await concurrent_rate(ref, streams, REPEATS)
    for streams in PAUSED:
        read, held = await paused_streams(ref, streams)
        figures[f"local, {streams:,} paused, read in turn"] = read
        figures[f"held per paused stream ({streams:,})"] = held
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


def medians(samples):
    return [statistics.median(column) for column in zip(*samples)]


def cell(case, samples):
    if not samples:
        return f"{'-':>33}"
    first, second, third = medians(samples)
    if case.startswith("held"):
        return f"{first:>12,.1f} kB {second:>7.2f} MB {'':>6}"
    return f"{first:>12,.0f}/s {second:>7.1f} µs {third:>6.2f}"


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
    print(f"{ITEMS} items per stream ({CONCURRENT_ITEMS} between the streams at once, {PAUSED_ITEMS} per paused one), "
          f"median of {REPEATS} runs; "
          f"korvane from {os.path.dirname(korvane.__file__)}")
    print("items per second, CPU µs and context switches per item (this process's); "
          "held: resident kB and address space MB")
    header = f"{'case':<36} {'this build':>33}"
    if reference is not None:
        header += f" {'reference':>33} {'ratio':>6}"
    print(header)
    for case, samples in figures.items():
        line = f"{case:<36} {cell(case, samples)}"
        if reference is not None:
            theirs = reference.get(case, [])
            ratio = medians(samples)[0] / medians(theirs)[0] if theirs else float("nan")
            line += f" {cell(case, theirs)} {ratio:>6.2f}"
        print(line)
    if reference is not None:
        print(f"reference: {reference_path}; ratio = this build's first figure over the reference's")


if __name__ == "__main__":
    main()
