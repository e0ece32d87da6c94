"""A node's requests to another node (a child process) at the bounds of its
connection pool:

    python bench/pool_limits.py [held] [stopped] [rounds] [peers] [--held N] [--asks N]
        [--held-first N] [--rounds 80] [--every 50] [--peers 30] [--passphrase P] [--ipv6]

held: streamed replies held unread (--held of them, default 1800, asked for
at once), then --asks small asks (default 100; the first three one after
another, the rest at once): how many are answered, how slowly, and the
connections held.

peers: the same with --held replies (default 300) held on each of --peers
nodes (default 30), and the small asks made of one more node.

stopped: the peer is stopped (SIGSTOP) while the pool's connections to it are
open, then --asks asks at once (default 3000): when they end and with what,
and how long an ask made 10 s into the stop takes. The connections are opened
by rounds of asks at once, or, with --held-first N, by N streamed replies held
(asked for at once) and dropped just before the stop: the pool then has every
connection it may have.

rounds: --rounds times, one more streamed reply held (its first item read, the
rest unread), then --asks asks at once (default 1000): how many each round
answers, how slowly, and the connections and descriptors held on both sides
(every --every rounds, default 50, and every round that fails). The
connections wear out (1,000 requests each) while they carry held replies. It
stops early after --give-up rounds that fail (default 2). Run it under
`prlimit --nofile=256:256` to give both processes 256 descriptors.

With --passphrase, over mutual TLS; with --ipv6, both nodes on ::1.
Without a case, held and stopped run.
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
        config = SystemConfig.with_addr(sys.argv[1])
        if len(sys.argv) > 3:
            config = config.with_passphrase(sys.argv[3])
        node = await ActorSystem.create(config, asyncio.get_running_loop())
        await node.spawn(Echo(), name=sys.argv[2])
        print(node.addr, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        await node.shutdown()

    asyncio.run(main())
""")


async def held(ref, port, peer, args):
    start = time.monotonic()
    count = args.held or 1800
    results = await asyncio.gather(*(ref.ask("hold") for _ in range(count)), return_exceptions=True)
    kept = [r for r in results if not isinstance(r, Exception)]
    failed = [str(r)[:160] for r in results if isinstance(r, Exception)]
    print(f"held {len(kept)} of {count} in {time.monotonic() - start:.1f} s, failed {len(failed)}"
          + (f" ({failed[0]})" if failed else "") + f"; connections {connections_to(port)}")
    await small_asks(ref, port, args)
    print("connections asking/serving side, descriptors asking/serving process: "
          "{}/{}, {}/{}".format(*(sides(port, peer)[i] for i in (0, 2, 1, 3))))
    # Each held reply gives its share back once dropped: the connections go
    # back to the kept ones by the next cleanup passes.
    del kept, results
    start = time.monotonic()
    while time.monotonic() - start < 70 and both_ends(port)[0] > 10:
        await asyncio.sleep(1)
    print(f"replies dropped: connections {connections_to(port)} after {time.monotonic() - start:.0f} s")


async def small_asks(ref, port, args):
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


def both_ends(port):
    """Established TCP connections of this host to 127.0.0.1:port (the asking
    node's side) and from it (the serving node's side), from one reading of
    the tables."""
    asking = serving = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                lines = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            if fields[3] != "01":
                continue
            asking += int(fields[2].rsplit(":", 1)[1], 16) == port
            serving += int(fields[1].rsplit(":", 1)[1], 16) == port
    return asking, serving


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def sides(port, peer):
    """Connections and descriptors of the asking node and of the serving one
    (-1 where this process has no descriptor left to read them with)."""
    try:
        asking, serving = both_ends(port)
    except OSError:
        asking = serving = -1
    counts = []
    for pid in (os.getpid(), peer.pid):
        try:
            counts.append(descriptors(pid))
        except OSError:
            counts.append(-1)
    return (asking, counts[0], serving, counts[1])


async def rounds(ref, port, peer, args):
    asks = args.asks or 1000
    held = []
    failed = 0
    peak = 0
    most = (0, 0, 0, 0)
    start_all = time.monotonic()
    for r in range(args.rounds):
        start = time.monotonic()
        note = ""
        try:
            reply = await ref.ask("hold")
            reader = reply.stream_reader()
            await reader.__anext__()
            held.append((reply, reader))
        except Exception as e:  # noqa: BLE001 - the text is the figure
            note = f"; the reply to hold failed: {str(e)[:120]}"
        results = await asyncio.gather(*(ref.ask(i) for i in range(asks)), return_exceptions=True)
        errors = [str(e)[:120] for e in results if isinstance(e, Exception)]
        now = sides(port, peer)
        most = tuple(max(a, b) for a, b in zip(most, now))
        peak = max(peak, now[0])
        if errors or note:
            failed += 1
        if errors or note or (r + 1) % args.every == 0:
            print(f"round {r + 1:4d}: {len(held)} held, answered {asks - len(errors)} of {asks} in "
                  f"{time.monotonic() - start:.2f} s; connections {now[0]} (served {now[2]}), "
                  f"descriptors {now[1]} (serving node {now[3]})"
                  + (f"; {errors[0]}" if errors else "") + note, flush=True)
        if failed >= args.give_up:
            break
    print(f"rounds answered in full: {r + 1 - failed} of {r + 1} in {time.monotonic() - start_all:.0f} s; "
          f"most connections {most[0]} (served {most[2]}), most descriptors {most[1]} (serving node {most[3]})")
    held.clear()
    dropped = time.monotonic()
    for at in (0.2, 1.0, 5.0):
        await asyncio.sleep(max(0.0, at - (time.monotonic() - dropped)))
        now = sides(port, peer)
        print(f"held replies dropped, {at:.1f} s later: connections {now[0]} (served {now[2]}), "
              f"descriptors {now[1]} (serving node {now[3]})")


async def peers(refs, ports, args):
    count = args.held or 300
    start = time.monotonic()
    kept, failed = [], 0
    for ref in refs[:-1]:
        results = await asyncio.gather(*(ref.ask("hold") for _ in range(count)), return_exceptions=True)
        kept += [r for r in results if not isinstance(r, Exception)]
        failed += sum(1 for r in results if isinstance(r, Exception))
    print(f"held {len(kept)} replies, {count} on each of {len(refs) - 1} nodes, in {time.monotonic() - start:.1f} s, "
          f"failed {failed}; connections {sum(connections_to(port) for port in ports)}")
    await small_asks(refs[-1], ports[-1], args)
    print(f"descriptors of the asking process: {descriptors(os.getpid())}")
    del kept


async def stopped(ref, port, peer, args):
    if args.held_first:
        results = await asyncio.gather(*(ref.ask("hold") for _ in range(args.held_first)), return_exceptions=True)
        kept = sum(1 for r in results if not isinstance(r, Exception))
        print(f"held {kept} of {args.held_first}; connections {connections_to(port)}; dropped at the stop")
        del results
    else:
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
    listen = "[::1]:0" if args.ipv6 else "127.0.0.1:0"
    extra = [args.passphrase] if args.passphrase else []
    count = args.peers + 1 if case == "peers" else 1
    procs = [subprocess.Popen(python_command() + ["-c", PEER, listen, f"bench/echo{i}"] + extra, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True) for i in range(count)]
    try:
        addrs = [(await asyncio.wait_for(asyncio.to_thread(p.stdout.readline), 60)).strip() for p in procs]
        ports = [int(addr.rsplit(":", 1)[1]) for addr in addrs]
        config = SystemConfig.with_addr(listen).with_seeds(addrs)
        if args.passphrase:
            config = config.with_passphrase(args.passphrase)
        node = await ActorSystem.create(config, asyncio.get_running_loop())
        try:
            refs = [await node.resolve_named(f"bench/echo{i}", timeout=60) for i in range(count)]
            print(f"== {case}" + (" (TLS)" if args.passphrase else "") + (" (IPv6)" if args.ipv6 else ""), flush=True)
            if case == "held":
                await held(refs[0], ports[0], procs[0], args)
            elif case == "rounds":
                await rounds(refs[0], ports[0], procs[0], args)
            elif case == "peers":
                await peers(refs, ports, args)
            else:
                await stopped(refs[0], ports[0], procs[0], args)
        finally:
            await asyncio.wait_for(node.shutdown(), 60)
    finally:
        for p in procs:
            p.communicate("\n", timeout=60)
        sys.stdout.flush()


async def main(args):
    for case in args.cases or ["held", "stopped"]:
        await run(case, args)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("cases", nargs="*", help="held, stopped, rounds, peers")
    parser.add_argument("--held", type=int, default=0)
    parser.add_argument("--asks", type=int, default=0)
    parser.add_argument("--held-first", type=int, default=0)
    parser.add_argument("--rounds", type=int, default=80)
    parser.add_argument("--give-up", type=int, default=2)
    parser.add_argument("--every", type=int, default=50)
    parser.add_argument("--peers", type=int, default=30)
    parser.add_argument("--passphrase", default="")
    parser.add_argument("--ipv6", action="store_true")
    parsed = parser.parse_args()
    if any(case not in ("held", "stopped", "rounds", "peers") for case in parsed.cases):
        parser.error("the cases are held, stopped, rounds and peers")
    asyncio.run(main(parsed))
