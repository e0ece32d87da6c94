"""Named actors on two gossip nodes in one Python process, as a user spawns them.

Node a spawns N named actors one after another (1,000, 20,000 and 100,000
unless sizes are given); node b must list them all. For each N: the spawn rate
overall and over the first and the last 1,000 spawns (a spawn must not slow
down as the directory grows), the time from the last spawn until b lists every
name, and the CPU each node costs per second once the pair is quiet (the
process's CPU over 5 s, halved). Then, on a fresh pair (holding --held names
first), a churn: a named actor spawned and stopped, again and again under new
names (--churn cycles), with its rate over the first and the last 1,000 cycles.

Each phase stops at --limit seconds (120 by default) and says how far it got.
Run it with the interpreter of the build to measure, e.g.

  taskset -c 0,1 .venv/bin/python bench/gossip_names.py 1000 20000
"""

import argparse
import asyncio
import resource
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
    parser.add_argument("sizes", type=int, nargs="*", default=[1000, 20000, 100000])
    parser.add_argument("--limit", type=float, default=120)
    parser.add_argument("--churn", type=int, default=100000)
    parser.add_argument("--held", type=int, default=0)
    args = parser.parse_args()
    loop = asyncio.get_running_loop()
    print(f"named actors on two gossip nodes in one process on 127.0.0.1, default timings, "
          f"limit {args.limit:.0f} s per phase", flush=True)
    for count in args.sizes:
        await names(loop, count, args.limit)
    if args.churn:
        await churn(loop, args.churn, args.held, args.limit)


if __name__ == "__main__":
    asyncio.run(main())
