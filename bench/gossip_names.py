"""Named actors on two gossip nodes in one Python process, as a user spawns them.

Node a spawns N named actors one after another (1,000, 20,000 and 100,000
unless sizes are given); node b must list them all. For each N: the spawn rate
overall and over the first and the last 1,000 spawns (a spawn must not slow
down as the directory grows), the time from the last spawn until b lists every
name, and the CPU each node costs per second once the pair is quiet (the
process's CPU over 5 s, halved). Then, on a fresh pair (holding --held names
first), a churn: a named actor spawned and stopped, again and again under new
names (--churn cycles), with its rate over the first and the last 1,000 cycles.

With --threads T, a burst: N names spawned on node a from T threads at once
(each with an event loop of its own), then all of them stopped the same way:
how many b listed at the last spawn, when it listed the last name, and when it
listed none after the last stop. With --three N, three nodes each spawn N
names at once (a thread each): when every node lists all 3N.

Each phase stops at --limit seconds (120 by default) and says how far it got.
Run it with the interpreter of the build to measure, e.g.

  taskset -c 0,1 .venv/bin/python bench/gossip_names.py 1000 20000
"""

import argparse
import asyncio
import resource
import threading
import time

BLOCK = 1000


class Echo:
    def receive(self, msg):
        return msg


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


async def start_pair(loop):
    from korvane import ActorSystem, SystemConfig

    a = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0"), loop)
    b = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([a.addr]), loop)
    deadline = time.monotonic() + 60
    while len(await a.members()) < 2 or len(await b.members()) < 2:
        if time.monotonic() > deadline:
            raise SystemExit("the pair did not meet")
        await asyncio.sleep(0.05)
    return a, b


async def spawn_named(node, prefix, count, stop_each, limit):
    """Spawns count names (stopping each at once with stop_each); the seconds of each block of 1,000, how many were
    done and the seconds in all."""
    start = block_start = time.monotonic()
    blocks, done = [], 0
    for i in range(count):
        name = f"{prefix}{i}"
        await node.spawn(Echo(), name=name)
        if stop_each:
            await node.stop(name)
        done += 1
        if done % BLOCK == 0:
            now = time.monotonic()
            blocks.append(now - block_start)
            block_start = now
            if now - start > limit:
                break
    return blocks, done, time.monotonic() - start


async def listed(node, prefix):
    return sum(1 for r in await node.all_named_actors() if r["path"].startswith("actors/" + prefix))


def rates(blocks, done, seconds):
    first = BLOCK / blocks[0] if blocks else 0
    last = BLOCK / blocks[-1] if blocks else 0
    return f"{done / seconds:7.0f}/s (first 1,000 {first:7.0f}/s, last 1,000 {last:7.0f}/s)"


async def names(loop, count, limit):
    a, b = await start_pair(loop)
    blocks, done, seconds = await spawn_named(a, "n", count, False, limit)
    spawned_at = time.monotonic()
    # The peer's listing is read every half second: converting every record is work of its own.
    seen = 0
    while (seen := await listed(b, "n")) < done and time.monotonic() - spawned_at < limit:
        await asyncio.sleep(0.5)
    after = time.monotonic() - spawned_at
    before = cpu_seconds()
    await asyncio.sleep(5)
    cpu = (cpu_seconds() - before) / 5 / 2
    peer = f"peer lists all {after:6.2f} s after" if seen >= done else f"peer lists {seen} of {done} after {limit:.0f} s"
    print(f"{count:7} names: spawned {done:7} in {seconds:7.2f} s, {rates(blocks, done, seconds)} | {peer} | "
          f"quiet CPU {cpu * 100:5.1f}% of a core per node", flush=True)
    await b.shutdown()
    await a.shutdown()


async def from_threads(node, prefix, count, threads, stop):
    """Spawns (or stops) prefix0 .. prefix{count-1} on the node from `threads` threads at once, each with an event
    loop of its own; the seconds it took."""

    def work(k):
        async def go():
            for i in range(k, count, threads):
                if stop:
                    await node.stop(f"{prefix}{i}")
                else:
                    await node.spawn(Echo(), name=f"{prefix}{i}")

        asyncio.run(go())

    def run_all():
        workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    start = time.monotonic()
    await asyncio.to_thread(run_all)
    return time.monotonic() - start


async def wait_listed(nodes, prefix, wanted, since, limit):
    """Reads each node's listing every half second until every node lists `wanted` names of the prefix; the seconds
    from `since` to the start of the reads that saw it (None past the limit: on a loaded host one read of 100,000
    names takes seconds of its own) and the counts last read."""
    while True:
        began = time.monotonic()
        counts = [await listed(n, prefix) for n in nodes]
        if all(c == wanted for c in counts):
            return began - since, counts
        if time.monotonic() - since > limit:
            return None, counts
        await asyncio.sleep(0.5)


async def burst(loop, count, threads, limit):
    a, b = await start_pair(loop)
    seconds = await from_threads(a, "t", count, threads, False)
    spawned_at = time.monotonic()
    at_last = await listed(b, "t")
    after, counts = await wait_listed([b], "t", count, spawned_at, limit)
    told = f"listed the last name {after:6.2f} s after the last spawn" if after is not None else \
        f"lists {counts[0]} after {limit:.0f} s"
    print(f"{count:7} names from {threads} threads: spawned in {seconds:7.2f} s ({count / seconds:7.0f}/s) | "
          f"peer listed {at_last} at the last spawn, {told}", flush=True)
    seconds = await from_threads(a, "t", count, threads, True)
    stopped_at = time.monotonic()
    after, counts = await wait_listed([b], "t", 0, stopped_at, limit)
    told = f"lists none {after:6.2f} s after the last stop" if after is not None else \
        f"still lists {counts[0]} after {limit:.0f} s"
    print(f"{count:7} names stopped from {threads} threads in {seconds:7.2f} s | peer {told}", flush=True)
    await b.shutdown()
    await a.shutdown()


async def three(loop, count, limit):
    from korvane import ActorSystem, SystemConfig

    a, b = await start_pair(loop)
    c = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([a.addr]), loop)
    nodes = [a, b, c]
    deadline = time.monotonic() + 60
    while min([len(await n.members()) for n in nodes]) < 3:
        if time.monotonic() > deadline:
            raise SystemExit("the three did not meet")
        await asyncio.sleep(0.05)
    start = time.monotonic()
    await asyncio.gather(*(from_threads(n, f"x{k}-", count, 1, False) for k, n in enumerate(nodes)))
    spawned_at = time.monotonic()
    after, counts = await wait_listed(nodes, "x", 3 * count, spawned_at, limit)
    told = f"every node lists all {3 * count} {after:6.2f} s after the last spawn" if after is not None else \
        f"the nodes list {counts} of {3 * count} after {limit:.0f} s"
    print(f"{count:7} names on each of 3 nodes at once: spawned in {spawned_at - start:7.2f} s | {told}", flush=True)
    for n in reversed(nodes):
        await n.shutdown()


async def churn(loop, cycles, held, limit):
    a, b = await start_pair(loop)
    _, kept, _ = await spawn_named(a, "n", held, False, limit)
    blocks, done, seconds = await spawn_named(a, "c", cycles, True, limit)
    print(f"churn beside {kept} names: {done} of {cycles} spawn/stop cycles in {seconds:.2f} s, "
          f"{rates(blocks, done, seconds)}", flush=True)
    await b.shutdown()
    await a.shutdown()


async def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sizes", type=int, nargs="*", default=None)
    parser.add_argument("--limit", type=float, default=120)
    parser.add_argument("--churn", type=int, default=100000)
    parser.add_argument("--held", type=int, default=0)
    parser.add_argument("--threads", type=int, default=0, help="spawn and stop each size from this many threads")
    parser.add_argument("--three", type=int, default=0, help="names each of three nodes spawns at once")
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    print(f"named actors on two gossip nodes in one process on 127.0.0.1, default timings, "
          f"limit {args.limit:.0f} s per phase", flush=True)
    if args.sizes is None:
        args.sizes = [] if args.three else [1000, 20000, 100000]
    for count in args.sizes:
        if args.threads:
            await burst(loop, count, args.threads, args.limit)
        else:
            await names(loop, count, args.limit)
    if args.three:
        await three(loop, args.three, args.limit)
    if args.churn:
        await churn(loop, args.churn, args.held, args.limit)


if __name__ == "__main__":
    asyncio.run(main())
