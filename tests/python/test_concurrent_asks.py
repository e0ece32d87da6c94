"""Many asks at once from one node to an actor of another node's process:
each ends within the transport's request timeout (30 s), counted from when it
was made, answered with its own token or failed with that timeout, and the
actor sees each ask at most once.

The actor answers one ask at a time, each after a few hand-offs between
threads. Ten thousand asks are far more than the streams the connections to
one peer offer, so most of them wait in the client's pool for a stream: on a
quiet machine every ask is answered; on a loaded one, where every hand-off
waits for a thread to be scheduled, the last of them may time out, but none
ends later than its limit."""

import asyncio
import json
import pickle
import subprocess
import sys
import textwrap
import time

import pytest

from korvane import ActorSystem, SystemConfig

ASKS = 10_000
# The transport's request timeout, and what the Python side may add to it on
# a loaded machine (the reply's hand-over to the event loop).
LIMIT = 30
SLACK = 10

PEER = textwrap.dedent("""
    import asyncio, json, sys
    from korvane import ActorSystem, SystemConfig

    class Recorder:
        def __init__(self):
            self.seen = []

        def receive(self, msg):
            self.seen.append(msg)
            return ("echo", msg)

    async def main():
        node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0"), asyncio.get_running_loop())
        recorder = Recorder()
        await node.spawn(recorder, name="load/recorder")
        print(node.addr, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        # The record as it stands: asks whose callers gave up may still wait
        # in the mailbox, and on a loaded machine they take minutes to drain.
        print(json.dumps(list(recorder.seen)), flush=True)
        await node.shutdown()

    asyncio.run(main())
""")


async def timed_ask(ref, token):
    """The ask's answer (or error) and how long it took from when it was made."""
    start = time.monotonic()
    try:
        reply = await ref.ask(token)
        outcome = pickle.loads(reply.payload)
    except Exception as error:  # noqa: BLE001 - the error is the outcome
        outcome = error
    return outcome, time.monotonic() - start


@pytest.mark.timeout(300)
async def test_ten_thousand_concurrent_asks_across_two_nodes():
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
            ended = await asyncio.wait_for(asyncio.gather(*(timed_ask(ref, t) for t in tokens)), 2 * (LIMIT + SLACK))
            answered = []
            for token, (outcome, took) in zip(tokens, ended):
                assert took < LIMIT + SLACK, f"{token} ended after {took:.1f} s: {outcome!r}"
                if isinstance(outcome, Exception):
                    assert "Request timeout after 30000ms" in str(outcome), f"{token}: {outcome!r}"
                else:
                    # Each ask got the answer to its own token: none is
                    # crossed with another.
                    assert outcome == ("echo", token)
                    answered.append(token)
            assert answered, "no ask was answered"
            # The actor's record, from its process: asks that timed out may
            # still wait in its mailbox, and an ask would wait behind them.
            peer.stdin.write("\n")
            peer.stdin.flush()
            line = await asyncio.wait_for(asyncio.to_thread(peer.stdout.readline), 30)
            seen = json.loads(line)
            # None is duplicated, and none that was answered is lost.
            assert len(seen) == len(set(seen)) and set(answered) <= set(seen) <= set(tokens)
        finally:
            await node.shutdown()
    finally:
        peer.communicate("\n", timeout=30)
    assert peer.returncode == 0
