"""Python ask round trips: korvane beside Ray's actors, measured in one run.

Cases: a local ask with 1 and with 1,000 in flight, to a sync and to an async
Python actor; a remote ask between two processes with 1 in flight; and, as the
floor for 1 in flight, a plain asyncio run_in_executor round trip.

Ray is installed from PyPI into its own virtual environment under build/ the
first time (it never enters the project's environment). If it cannot be
installed, the script says so and prints korvane's figures alone.

    .venv/bin/python bench/bench_ask.py
"""

import asyncio
import json
import os
import platform
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import korvane
from korvane import ActorSystem, SystemConfig

ROOT = Path(__file__).resolve().parent.parent
RAY_VENV = ROOT / "build" / "ray-venv"
RAY_PY = RAY_VENV / "bin" / "python"
ROUNDS_ONE = int(os.environ.get("BENCH_ROUNDS", "3000"))
BATCH = 1000
BATCHES = int(os.environ.get("BENCH_BATCHES", "5"))
# Each figure is the best of this many runs, korvane's and the floor's runs
# interleaved: on a shared machine the best run is the one least disturbed.
REPEATS = int(os.environ.get("BENCH_REPEATS", "3"))


class SyncActor:
    def receive(self, msg):
        return msg


class AsyncActor:
    async def receive(self, msg):
        return msg


async def one_in_flight(call, rounds=ROUNDS_ONE):
    for i in range(min(200, rounds)):
        await call(i)
    start = time.perf_counter()
    for i in range(rounds):
        await call(i)
    return (time.perf_counter() - start) / rounds * 1e6


async def many_in_flight(call):
    await asyncio.gather(*(call(i) for i in range(BATCH)))
    start = time.perf_counter()
    for _ in range(BATCHES):
        await asyncio.gather(*(call(i) for i in range(BATCH)))
    return (time.perf_counter() - start) / (BATCH * BATCHES) * 1e6


async def korvane_local():
    loop = asyncio.get_running_loop()
    node = await ActorSystem.create(SystemConfig.standalone(), loop)
    figures = {}
    for label, actor in (("sync", SyncActor()), ("async", AsyncActor())):
        ref = await node.spawn(actor)
        figures[f"local ask, 1 in flight, {label} actor"] = await one_in_flight(ref.ask)
        figures[f"local ask, 1000 in flight, {label} actor"] = await many_in_flight(ref.ask)
    await node.shutdown()
    return figures


async def run_in_executor_floor():
    loop = asyncio.get_running_loop()

    def identity(x):
        return x

    return await one_in_flight(lambda i: loop.run_in_executor(None, identity, i))


PEER = textwrap.dedent("""
    import asyncio, sys
    from korvane import ActorSystem, SystemConfig

    class Echo:
        def receive(self, msg):
            return msg

    async def main():
        node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0"), asyncio.get_running_loop())
        await node.spawn(Echo(), name="bench/echo")
        print(node.addr, flush=True)
        await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
        await node.shutdown()

    asyncio.run(main())
""")


async def korvane_remote():
    """1 in flight to an actor in another process; None when nodes do not listen yet."""
    loop = asyncio.get_running_loop()
    probe = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0"), loop)
    listens = not probe.addr.endswith(":0")
    await probe.shutdown()
    if not listens:
        return None
    peer = subprocess.Popen([sys.executable, "-c", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        addr = (await asyncio.wait_for(asyncio.to_thread(peer.stdout.readline), 60)).strip()
        node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([addr]), loop)
        ref = await node.resolve_named("bench/echo", timeout=20)
        figure = await one_in_flight(ref.ask, rounds=min(ROUNDS_ONE, 2000))
        await node.shutdown()
        return figure
    finally:
        peer.communicate("\n", timeout=60)


RAY_SCRIPT = textwrap.dedent("""
    import asyncio, json, time, sys
    import ray

    ROUNDS, BATCH, BATCHES = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    ray.init(num_cpus=4, include_dashboard=False, logging_level="ERROR", log_to_driver=False)

    @ray.remote
    class SyncActor:
        def receive(self, msg):
            return msg

    @ray.remote
    class AsyncActor:
        async def receive(self, msg):
            return msg

    def one(actor):
        for i in range(min(200, ROUNDS)):
            ray.get(actor.receive.remote(i))
        start = time.perf_counter()
        for i in range(ROUNDS):
            ray.get(actor.receive.remote(i))
        return (time.perf_counter() - start) / ROUNDS * 1e6

    def many(actor):
        ray.get([actor.receive.remote(i) for i in range(BATCH)])
        start = time.perf_counter()
        for _ in range(BATCHES):
            ray.get([actor.receive.remote(i) for i in range(BATCH)])
        return (time.perf_counter() - start) / (BATCH * BATCHES) * 1e6

    figures = {}
    for label, cls in (("sync", SyncActor), ("async", AsyncActor)):
        actor = cls.remote()
        ray.get(actor.receive.remote(0))
        figures[f"local ask, 1 in flight, {label} actor"] = one(actor)
        figures[f"local ask, 1000 in flight, {label} actor"] = many(actor)
    figures["version"] = ray.__version__
    print(json.dumps(figures))
""")


def ensure_ray():
    """Ray's interpreter, installing it on first use; None (with the reason printed) when it cannot be had."""
    if RAY_PY.exists():
        check = subprocess.run([str(RAY_PY), "-c", "import ray"], capture_output=True)
        if check.returncode == 0:
            return RAY_PY
    print(f"installing Ray from PyPI into {RAY_VENV} (first run only) ...", flush=True)
    try:
        subprocess.run([sys.executable, "-m", "venv", str(RAY_VENV)], check=True, capture_output=True)
        subprocess.run([str(RAY_PY), "-m", "pip", "install", "-q", "ray"], check=True, capture_output=True,
                       timeout=900)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired, OSError) as e:
        detail = getattr(e, "stderr", b"") or b""
        print(f"Ray could not be installed ({type(e).__name__}): {detail.decode(errors='replace')[-300:]}")
        return None
    return RAY_PY


def ray_figures():
    python = ensure_ray()
    if python is None:
        return None
    # Ray runs with half the rounds: its round trips are slower.
    run = subprocess.run([str(python), "-c", RAY_SCRIPT, str(max(ROUNDS_ONE // 2, 100)), str(BATCH), str(BATCHES)],
                         capture_output=True, text=True, timeout=900)
    if run.returncode != 0:
        print(f"Ray's run failed: {run.stderr[-500:]}")
        return None
    return json.loads(run.stdout.strip().splitlines()[-1])


def best(runs):
    return {case: min(run[case] for run in runs) for case in runs[0]}


def main():
    print(f"cores: {os.cpu_count()}, Python {platform.python_version()}, korvane {korvane.__version__}, "
          f"best of {REPEATS} runs")
    runs, floors = [], []
    for _ in range(REPEATS):
        runs.append(asyncio.run(korvane_local()))
        floors.append(asyncio.run(run_in_executor_floor()))
    ours, floor = best(runs), min(floors)
    remote = asyncio.run(korvane_remote())
    ray = ray_figures()
    if ray is not None:
        print(f"Ray {ray.pop('version')}")
    print(f"{'case':<42} {'korvane us/op':>14} {'Ray us/op':>12} {'Ray/korvane':>12}")
    for case, value in ours.items():
        if ray is not None:
            theirs = ray[case]
            print(f"{case:<42} {value:14.1f} {theirs:12.1f} {theirs / value:11.1f}x")
        else:
            print(f"{case:<42} {value:14.1f}")
    if remote is None:
        print(f"{'remote ask, 1 in flight, two processes':<42} {'(nodes do not listen yet)':>14}")
    else:
        print(f"{'remote ask, 1 in flight, two processes':<42} {remote:14.1f}")
    print(f"{'asyncio run_in_executor round trip':<42} {floor:14.1f}")
    one = ours["local ask, 1 in flight, sync actor"]
    print(f"1-in-flight local ask vs run_in_executor: {one / floor:.2f}x the floor's time")


if __name__ == "__main__":
    main()
