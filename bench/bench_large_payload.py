"""Large payloads between two processes, side by side in one run:

- Python -> Python: an ask of 64 MiB to an actor in another process that
  answers with the length of what it got, once as a zero-copy payload (streamed
  in chunks) and once as pickled bytes, plain and over mutual TLS;
- C++ -> C++: an ask with a 64 MiB body to a C++ actor in another process,
  plain and over mutual TLS (bench/large_payload.cpp, run from the bench
  build: ``make bench`` builds it);
- the references: h2load fetching a 64 MiB file from nghttpd on one stream,
  plain and over TLS, measured by the same C++ program.

The cases alternate round by round; each round's figure is the median of its
asks, and the table shows the median of the rounds and its ratio to the plain
reference; a TLS case also shows its ratio to the reference over TLS, which
pays for the same encryption. The first line gives the core count and the
load average: the figures of a busy machine are worth less.

    PYTHONPATH=build/bench/python .venv/bin/python -S bench/bench_large_payload.py
"""

import asyncio
import os
import pickle
import statistics
import subprocess
import sys
import textwrap
import time
from pathlib import Path

from korvane import ActorSystem, SystemConfig, ZeroCopyDescriptor

ROOT = Path(__file__).resolve().parent.parent
NATIVE = Path(os.environ.get("KORVANE_BENCH_LARGE_PAYLOAD", ROOT / "build/bench/bench/korvane_bench_large_payload"))
SIZE = 64 << 20
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
ASKS = 3
PASSPHRASE = "large payload benchmark"
TARGETS = {"zero-copy": 0.5, "pickled": 0.3, "C++": 0.5}
REFERENCE = "h2load <- nghttpd GET 64 MiB, plain"
REFERENCE_TLS = "h2load <- nghttpd GET 64 MiB, TLS"

PEER = textwrap.dedent("""
    import asyncio, sys
    from korvane import ActorSystem, SystemConfig, ZeroCopyDescriptor

    class Length:
        def receive(self, msg):
            if isinstance(msg, ZeroCopyDescriptor):
                return sum(len(b) for b in msg.buffers)
            return len(msg)

    async def main():
        config = SystemConfig.with_addr("127.0.0.1:0")
        if sys.argv[1]:
            config = config.with_passphrase(sys.argv[1])
        node = await ActorSystem.create(config, asyncio.get_running_loop())
        await node.spawn(Length(), name="bench/len")
        print(node.addr, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        await node.shutdown()

    asyncio.run(main())
""")


class Blob:
    def __init__(self, data):
        self.data = data

    def __zerocopy__(self, _):
        return ZeroCopyDescriptor([self.data])


def python_command():
    """This interpreter with the flags it runs under: the peer must import the same korvane."""
    return [sys.executable] + (["-S"] if sys.flags.no_site else [])


class PythonPair:
    """A peer process with the length actor and a node here that asks it."""

    def __init__(self, tls):
        self.tls = tls

    async def __aenter__(self):
        passphrase = PASSPHRASE if self.tls else ""
        self.peer = subprocess.Popen(python_command() + ["-c", PEER, passphrase], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        addr = (await asyncio.wait_for(asyncio.to_thread(self.peer.stdout.readline), 60)).strip()
        if not addr:
            raise RuntimeError("the peer process did not start")
        config = SystemConfig.with_addr("127.0.0.1:0").with_seeds([addr])
        if self.tls:
            config = config.with_passphrase(PASSPHRASE)
        self.node = await ActorSystem.create(config, asyncio.get_running_loop())
        self.ref = await self.node.resolve_named("bench/len", timeout=20)
        return self

    async def round(self, payload):
        """Megabytes per second of one round: the median of its asks."""
        rates = []
        for _ in range(ASKS):
            start = time.perf_counter()
            reply = await self.ref.ask(payload)
            seconds = time.perf_counter() - start
            if pickle.loads(reply.payload) != SIZE:
                raise RuntimeError(f"unexpected answer {reply!r}")
            rates.append(SIZE / seconds / 1e6)
        return statistics.median(rates)

    async def __aexit__(self, *exc):
        await self.node.shutdown()
        self.peer.communicate("\n", timeout=60)


async def python_cases(rounds):
    data = os.urandom(SIZE)
    figures = {}
    for tls in (False, True):
        transport = "TLS" if tls else "plain"
        async with PythonPair(tls) as pair:
            await pair.ref.ask(Blob(data[: 1 << 20]))  # warm up: the connections and the code paths
            for _ in range(rounds):
                for kind, payload in (("zero-copy", Blob(data)), ("pickled", data)):
                    figures.setdefault(f"Python ask, 64 MiB {kind}, {transport}", []).append(
                        await pair.round(payload))
    return figures


def native_cases(rounds):
    """The C++ cases and the reference, or None (with the reason printed)."""
    if not NATIVE.exists():
        print(f"C++ case and reference skipped: {NATIVE} is missing (make bench builds it)")
        return None
    run = subprocess.run([str(NATIVE), "--figures", str(rounds)], capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        print(f"C++ case failed: {run.stderr[-500:]}")
        return None
    names = {"cpp_plain": "C++ ask, 64 MiB body, plain", "cpp_tls": "C++ ask, 64 MiB body, TLS",
             "nghttpd": REFERENCE, "nghttpd_tls": REFERENCE_TLS}
    figures = {}
    for line in run.stdout.splitlines():
        name, *values = line.split()
        if name in names and values:
            figures[names[name]] = [float(v) for v in values]
    return figures


def target_of(case):
    for key, target in TARGETS.items():
        if key in case:
            return target
    return None


def main():
    load = " ".join(f"{v:.1f}" for v in os.getloadavg())
    print(f"64 MiB asks between two processes on 127.0.0.1: {os.cpu_count()} cores, load average {load}, "
          f"{ROUNDS} rounds of {ASKS} asks, cases alternating")
    figures = {}
    # The native program and the Python cases take turns, one round each.
    for _ in range(ROUNDS):
        native = native_cases(1)
        for case, values in (native or {}).items():
            figures.setdefault(case, []).extend(values)
        for case, values in asyncio.run(python_cases(1)).items():
            figures.setdefault(case, []).extend(values)
    print(f"load average after: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    references = {name: figures.pop(name, None) for name in (REFERENCE, REFERENCE_TLS)}
    ref = statistics.median(references[REFERENCE]) if references[REFERENCE] else None
    ref_tls = statistics.median(references[REFERENCE_TLS]) if references[REFERENCE_TLS] else None

    def ratio(value, to, target):
        """The ratio and, for a case with a target, whether it holds: two columns."""
        if to is None:
            return "", ""
        if target is None:
            return f"{value / to:.2f}x", ""
        return f"{value / to:.2f}x", "holds" if value / to >= target else "below"

    print(f"{'case':<40} {'MB/s':>8} {'(best)':>8} {'target':>7} {'ratio':>7} {'':>6} {'to TLS ref':>10}")
    for case, values in list(references.items()) + list(figures.items()):
        if not values:
            continue
        value = statistics.median(values)
        target = target_of(case) if case not in references else None
        columns = ratio(value, ref, target)
        columns += ratio(value, ref_tls, target) if case.endswith("TLS") else ("", "")
        target_text = f"{target:.1f}x" if target is not None else ""
        print(f"{case:<40} {value:8.0f} {max(values):8.0f} {target_text:>7} {columns[0]:>7} {columns[1]:>6} "
              f"{columns[2]:>10} {columns[3]:>6}".rstrip())


if __name__ == "__main__":
    main()
