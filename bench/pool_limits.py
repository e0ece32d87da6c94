"""A node's requests to another node (a child process) at the bounds of its
connection pool:

    python bench/pool_limits.py [held] [stopped] [--held 1800] [--asks N] [--passphrase P]

held: streamed replies held unread (--held of them, asked for at once), then
--asks small asks (default 100; the first three one after another, the rest
at once): how many are answered, how slowly, and the connections held.

stopped: the peer is stopped (SIGSTOP) while the pool's connections to it are
open, then --asks asks at once (default 3000): when they end and with what,
and how long an ask made 10 s into the stop takes. With --passphrase, over
mutual TLS.

Without a case, both run.
"""

import argparse
import asyncio
import collections
import os
import signal
import subprocess
import sys
import textwrap
import time

from korvane import ActorSystem, SystemConfig

from bench_ask import python_command  # noqa: E402
from fan_out_asks import connections_to  # noqa: E402

PEER = textwrap.dedent("""
    import asyncio, sys
    from korvane import ActorSystem, SystemConfig

    class Echo:
        def receive(self, msg):
            if msg == "hold":
                async def held():
                    yield 1
                    await asyncio.sleep(3600)
                return held()
            return msg

    async def main():
        config = SystemConfig.with_addr("127.0.0.1:0")
        if len(sys.argv) > 1:
            config = config.with_passphrase(sys.argv[1])
        node = await ActorSystem.create(config, asyncio.get_running_loop())
        await node.spawn(Echo(), name="bench/echo")
        print(node.addr, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        await node.shutdown()

    asyncio.run(main())
""")


async def held(ref, port, args):
    start = time.monotonic()
    results = await asyncio.gather(*(ref.ask("hold") for _ in range(args.held)), return_exceptions=True)
    kept = [r for r in results if not isinstance(r, Exception)]
    failed = [str(r)[:160] for r in results if isinstance(r, Exception)]
    print(f"held {len(kept)} of {args.held} in {time.monotonic() - start:.1f} s, failed {len(failed)}"
          + (f" ({failed[0]})" if failed else "") + f"; connections {connections_to(port)}")
    answered, slowest, last = 0, 0.0, ""

    async def one(i):
        nonlocal answered, slowest, last
        t = time.monotonic()
        try:
            await ref.ask(i)
            answered += 1
        except Exception as e:  # noqa: BLE001 - the text is the figure
            last = str(e)[:160]
        slowest = max(slowest, time.monotonic() - t)

    asks = args.asks or 100
    start = time.monotonic()
    for i in range(min(3, asks)):
        await one(i)
    await asyncio.gather(*(one(i) for i in range(3, asks)))
    print(f"small asks answered {answered} of {asks} in {time.monotonic() - start:.1f} s, slowest {slowest:.3f} s"
          + (f", last error: {last}" if last else "") + f"; connections {connections_to(port)}")
    del kept


async def stopped(ref, port, peer, args):
    # Enough asks at once, a few times, to open the pool's connections.
    for _ in range(5):
        await asyncio.gather(*(ref.ask(i) for i in range(3000)))
        if connections_to(port) >= 10:
            break
    print(f"connections before the stop: {connections_to(port)}")
    os.kill(peer.pid, signal.SIGSTOP)
    try:
        asks = args.asks or 3000
        start = time.monotonic()
        ends = [None] * asks
        texts = [None] * asks

        async def one(i):
            try:
                await ref.ask(i)
                texts[i] = "ok"
            except Exception as e:  # noqa: BLE001 - the text is the figure
                texts[i] = str(e)[:160]
            ends[i] = time.monotonic() - start

        tasks = [asyncio.ensure_future(one(i)) for i in range(asks)]
        await asyncio.sleep(max(0.0, 10 - (time.monotonic() - start)))
        made = time.monotonic()
        try:
            await ref.ask("ten seconds in")
            late = "ok"
        except Exception as e:  # noqa: BLE001
            late = str(e)[:160]
        print(f"an ask made {made - start:.1f} s into the stop ended after {time.monotonic() - made:.2f} s: {late}")
        await asyncio.wait(tasks, timeout=120)
        groups = collections.defaultdict(list)
        for t, text in zip(ends, texts):
            if t is not None:
                groups[text].append(t)
        for text, ts in sorted(groups.items(), key=lambda kv: -len(kv[1])):
            print(f"  {len(ts):5d} ended {min(ts):.1f}-{max(ts):.1f} s: {text}")
    finally:
        os.kill(peer.pid, signal.SIGCONT)


async def run(case, args):
    extra = [args.passphrase] if args.passphrase else []
    peer = subprocess.Popen(python_command() + ["-c", PEER] + extra, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    try:
        addr = (await asyncio.wait_for(asyncio.to_thread(peer.stdout.readline), 60)).strip()
        port = int(addr.rsplit(":", 1)[1])
        config = SystemConfig.with_addr("127.0.0.1:0").with_seeds([addr])
        if args.passphrase:
            config = config.with_passphrase(args.passphrase)
        node = await ActorSystem.create(config, asyncio.get_running_loop())
        try:
            ref = await node.resolve_named("bench/echo", timeout=30)
            print(f"== {case}" + (" (TLS)" if args.passphrase else ""), flush=True)
            if case == "held":
                await held(ref, port, args)
            else:
                await stopped(ref, port, peer, args)
        finally:
            await asyncio.wait_for(node.shutdown(), 60)
    finally:
        peer.communicate("\n", timeout=60)
        sys.stdout.flush()


async def main(args):
    for case in args.cases or ["held", "stopped"]:
        await run(case, args)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("cases", nargs="*", help="held, stopped")
    parser.add_argument("--held", type=int, default=1800)
    parser.add_argument("--asks", type=int, default=0)
    parser.add_argument("--passphrase", default="")
    parsed = parser.parse_args()
    if any(case not in ("held", "stopped") for case in parsed.cases):
        parser.error("the cases are held and stopped")
    asyncio.run(main(parsed))
