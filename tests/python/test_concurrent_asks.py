"""Many asks at once from one node to an actor of another node's process:
each is answered once, with its own token, and the actor sees each once.

The actor answers one ask at a time, each after a few hand-offs between
threads, and each ask must be answered within the transport's request timeout
(30 s). A thousand asks at once fill the streams that the connections to one
peer offer; on a loaded machine, where every hand-off waits for a thread to be
scheduled, the last of them is answered well inside that timeout. Ten
thousand took up to two minutes there, and some waited past it."""

import asyncio
import pickle
import subprocess
import sys
import textwrap

import pytest

from korvane import ActorSystem, SystemConfig

ASKS = 1_000

PEER = textwrap.dedent("""
    import asyncio, sys
    from korvane import ActorSystem, SystemConfig

    class Recorder:
        def __init__(self):
            self.seen = []

        def receive(self, msg):
            if msg == "seen":
                return list(self.seen)
            self.seen.append(msg)
            return ("echo", msg)

    async def main():
        node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0"), asyncio.get_running_loop())
        await node.spawn(Recorder(), name="load/recorder")
        print(node.addr, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        await node.shutdown()

    asyncio.run(main())
""")


@pytest.mark.timeout(180)
async def test_a_thousand_concurrent_asks_across_two_nodes():
    peer = subprocess.Popen([sys.executable, "-c", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        addr = (await asyncio.wait_for(asyncio.to_thread(peer.stdout.readline), 30)).strip()
        assert addr, "the peer node did not start"
        node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([addr]),
                                        asyncio.get_running_loop())
        try:
            ref = await node.resolve_named("load/recorder", timeout=10)
            assert not ref.is_local()
            tokens = [f"token-{i:05d}" for i in range(ASKS)]
            replies = await asyncio.wait_for(asyncio.gather(*(ref.ask(t) for t in tokens)), 120)
            answers = [pickle.loads(reply.payload) for reply in replies]
            # Each ask got the answer to its own token, so none is lost,
            # duplicated or crossed with another.
            assert answers == [("echo", t) for t in tokens]
            seen = pickle.loads((await ref.ask("seen")).payload)
            assert len(seen) == ASKS and set(seen) == set(tokens)
        finally:
            await node.shutdown()
    finally:
        peer.communicate("\n", timeout=30)
    assert peer.returncode == 0
