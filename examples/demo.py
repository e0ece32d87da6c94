"""Two korvane nodes on 127.0.0.1, one process each.

The first node spawns a named Python actor and starts a second process; the
second node joins the first by gossip, resolves the actor by name and asks it,
reads a streamed reply, and sends it a zero-copy payload of a few MiB. Then the
first node's /health and /metrics endpoints are read, and both nodes stop.

    python examples/demo.py
"""

import asyncio
import shutil
import subprocess
import sys
import time

from korvane import ActorSystem, SystemConfig, ZeroCopyDescriptor
from korvane.core.remote import Dispatching

NAME = "demo/greeter"
PAYLOAD_MIB = 4


class Greeter(Dispatching):
    """Answers greetings, counts aloud, and measures zero-copy payloads."""

    def hello(self, who):
        return f"hello, {who}"

    def count(self, n):
        for i in range(1, n + 1):
            yield i

    def handle(self, msg):
        if isinstance(msg, ZeroCopyDescriptor):
            return sum(len(b) for b in msg.buffers)
        raise TypeError(f"unexpected message {msg!r}")


class Payload:
    """A few MiB that travel as raw buffers instead of a pickle."""

    def __init__(self, size):
        self.data = bytes(range(256)) * (size // 256)

    def __zerocopy__(self, _):
        return ZeroCopyDescriptor([self.data], dtype="u8", shape=[len(self.data)])


def say(who, text):
    print(f"[{who}] {text}", flush=True)


async def exercise(who, ref):
    """The asks that both the two-node run and the one-node fallback make."""
    greeter = ref.as_type(Greeter)
    say(who, f"asked hello: {await greeter.hello(who)!r}")
    stream = await greeter.count(3)
    say(who, f"streamed count: {[item async for item in stream.stream_reader()]}")
    started = time.perf_counter()
    size = await greeter.ref.ask(Payload(PAYLOAD_MIB << 20))
    if not isinstance(size, int):  # a remote single reply carries the raw pickle
        import pickle

        size = pickle.loads(size.payload)
    say(who, f"zero-copy payload of {size >> 20} MiB measured by the actor in "
             f"{(time.perf_counter() - started) * 1e3:.1f} ms")


async def peer(seed):
    loop = asyncio.get_running_loop()
    node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([seed]), loop)
    say("node-b", f"up at {node.addr}, joined {seed}")
    ref = await node.resolve_named(NAME, timeout=10)
    say("node-b", f"resolved {NAME} to {ref!r}")
    await exercise("node-b", ref)
    await node.shutdown()
    say("node-b", "stopped")


def read_endpoint(addr, path):
    curl = shutil.which("curl")
    if curl is None:
        return "(curl is not installed: cannot speak HTTP/2 from here)"
    out = subprocess.run([curl, "-s", "--http2-prior-knowledge", f"http://{addr}{path}"],
                         capture_output=True, text=True, timeout=10)
    return out.stdout.strip() or f"(no answer: {out.stderr.strip()})"


async def main():
    loop = asyncio.get_running_loop()
    node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0"), loop)
    ref = await node.spawn(Greeter(), name=NAME)
    say("node-a", f"up at {node.addr}, spawned {NAME}")
    if node.addr.endswith(":0"):
        say("node-a", "this build's nodes run in memory only: showing the same steps inside one node")
        await exercise("node-a", ref)
        await node.shutdown()
        return
    child = await asyncio.create_subprocess_exec(sys.executable, __file__, "--peer", node.addr)
    if await asyncio.wait_for(child.wait(), 60) != 0:
        raise SystemExit("the second node failed")
    for path in ("/health", "/metrics"):
        body = await asyncio.to_thread(read_endpoint, node.addr, path)
        say("node-a", f"GET {path}:")
        for line in body.splitlines()[:12]:
            print(f"    {line}")
    await node.shutdown()
    say("node-a", "stopped")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        asyncio.run(peer(sys.argv[2]))
    else:
        asyncio.run(main())
