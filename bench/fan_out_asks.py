"""Many asks at once from one node to one actor on another node (a child
process): when each ask ends, with what, and how many connections the client
holds to the peer meanwhile.

    python bench/fan_out_asks.py [--asks 10000] [--every 10] [--give-up 400]

Prints the total time, the slowest ask (counted from when it was made), the
errors by text, the connection counts (sampled every --every seconds), and how
far service strays from the order the asks were made in: how many later asks
ended before the first one, and the most any ask saw end before it. Run it
pinned (taskset) beside busy loops to see an overloaded peer; the child
inherits the pinning.
"""

import argparse
import asyncio
import collections
import os
import subprocess
import sys
import time

from korvane import ActorSystem, SystemConfig

# The peer node, and the interpreter that runs it, are those of the ask benchmark.
from bench_ask import PEER, python_command  # noqa: E402


def connections_to(port):
    """Established TCP connections of this process's host to 127.0.0.1:port."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    remote, state = fields[2], fields[3]
                    if state == "01" and int(remote.rsplit(":", 1)[1], 16) == port:
                        count += 1
        except FileNotFoundError:
            pass
    return count


def later_before(finish):
    """For each ask i (in the order made), how many later asks ended before it."""
    n = len(finish)
    order = sorted(range(n), key=lambda i: finish[i])
    tree = [0] * (n + 1)
    counts = [0] * n
    for i in order:
        # Asks j > i already ended.
        k, seen = n, 0
        while k > 0:
            seen += tree[k]
            k -= k & -k
        k = i + 1
        while k > 0:
            seen -= tree[k]
            k -= k & -k
        counts[i] = seen
        k = i + 1
        while k <= n:
            tree[k] += 1
            k += k & -k
    return counts


async def main(args):
    peer = subprocess.Popen(python_command() + ["-c", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        addr = (await asyncio.wait_for(asyncio.to_thread(peer.stdout.readline), 60)).strip()
        port = int(addr.rsplit(":", 1)[1])
        node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([addr]),
                                        asyncio.get_running_loop())
        try:
            ref = await node.resolve_named("bench/echo", timeout=30)
            n = args.asks
            finish = [None] * n
            made = [None] * n
            outcome = [None] * n
            start = time.monotonic()

            async def one(i):
                made[i] = time.monotonic() - start
                try:
                    await ref.ask(i)
                    outcome[i] = "ok"
                except Exception as e:  # noqa: BLE001 - the text is the figure
                    outcome[i] = str(e)[:120]
                finish[i] = time.monotonic() - start

            tasks = [asyncio.ensure_future(one(i)) for i in range(n)]
            samples = []

            async def sample():
                while True:
                    samples.append((round(time.monotonic() - start), connections_to(port),
                                    sum(f is not None for f in finish)))
                    print(f"  t={samples[-1][0]:4d}s connections={samples[-1][1]:4d} ended={samples[-1][2]}",
                          flush=True)
                    await asyncio.sleep(args.every)

            sampler = asyncio.ensure_future(sample())
            done, pending = await asyncio.wait(tasks, timeout=args.give_up)
            sampler.cancel()
            total = time.monotonic() - start
            print(f"asks {n}, ended {n - len(pending)}, not ended after {total:.1f} s: {len(pending)}")
            for t in pending:
                t.cancel()
            took = [f - m for f, m in zip(finish, made) if f is not None]
            print(f"total {total:.1f} s, slowest ask {max(took):.1f} s from when it was made "
                  f"(the last made {max(m for m in made if m is not None):.1f} s after the first)")
            errors = collections.Counter(o for o in outcome if o not in (None, "ok"))
            print(f"answered {outcome.count('ok')}, errors {sum(errors.values())}")
            for text, count in errors.most_common(5):
                print(f"  {count:6d} x {text}")
            print(f"connections at most {max(s[1] for s in samples)}, samples {[s[1] for s in samples]}")
            if not pending:
                counts = later_before(finish)
                worst = max(range(n), key=lambda i: counts[i])
                ranked = sorted(counts)
                print(f"later asks ended before the first: {counts[0]} of {n - 1}; "
                      f"before one ask, at most {counts[worst]} (ask {worst}, of {n - 1 - worst} later), "
                      f"median {ranked[n // 2]}, 99th percentile {ranked[n * 99 // 100]}")
        finally:
            await asyncio.wait_for(node.shutdown(), 60)
    finally:
        peer.communicate("\n", timeout=60)
        sys.stdout.flush()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--asks", type=int, default=10_000)
    parser.add_argument("--every", type=float, default=10)
    parser.add_argument("--give-up", type=float, default=400)
    asyncio.run(main(parser.parse_args()))
