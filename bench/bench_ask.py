"""Python ask round trips: korvane beside Ray's actors, measured in one run.

Cases: a local ask with 1 and with 1,000 in flight, to a sync and to an async
Python actor; a remote ask between two processes with 1 in flight; and, as the
floor for 1 in flight, a plain asyncio run_in_executor round trip. Ray has
no remote case of its own to set beside ours: every Ray actor already runs in
a process of its own, so a call to a further Ray actor stands in for it.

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
# korvane's local cases and the floor run this many times, interleaved; the
# table shows the median (and the best) of those runs. Ray runs twice, before
# and after them, and its faster figure is the one compared with.
REPEATS = int(os.environ.get("BENCH_REPEATS", "5"))
REMOTE_ROUNDS = int(os.environ.get("BENCH_REMOTE_ROUNDS", "2000"))
REMOTE_CASE = "remote ask, 1 in flight, two processes"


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


def python_command():
    """This interpreter with the flags it runs under: the peer must import the same korvane."""
    return [sys.executable] + (["-S"] if sys.flags.no_site else [])


async def korvane_remote(repeats):
    """1 in flight to an actor in another process over 127.0.0.1: one figure per run."""
    loop = asyncio.get_running_loop()
    peer = subprocess.Popen(python_command() + ["-c", PEER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        addr = (await asyncio.wait_for(asyncio.to_thread(peer.stdout.readline), 60)).strip()
        if not addr:
            raise RuntimeError("the peer process did not start")
        node = await ActorSystem.create(SystemConfig.with_addr("127.0.0.1:0").with_seeds([addr]), loop)
        ref = await node.resolve_named("bench/echo", timeout=20)
        if ref.is_local():
            raise RuntimeError("the echo actor resolved to this process")
        figures = [await one_in_flight(ref.ask, rounds=REMOTE_ROUNDS) for _ in range(repeats)]
        await node.shutdown()
        return figures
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
    # Every Ray actor already lives in a worker process of its own: a call to
    # a further, fresh one is the nearest case to an ask between two processes.
    other = SyncActor.remote()
    ray.get(other.receive.remote(0))
    figures["remote ask, 1 in flight, two processes"] = one(other)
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


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def main():
    print(f"cores: {os.cpu_count()}, load average: {' '.join(f'{v:.1f}' for v in os.getloadavg())}, "
          f"Python {platform.python_version()}, korvane {korvane.__version__}, {REPEATS} runs (median, best)")
    rays = [ray_figures()]
    runs, floors = [], []
    for _ in range(REPEATS):
        runs.append(asyncio.run(korvane_local()))
        floors.append(asyncio.run(run_in_executor_floor()))
    try:
        remote = asyncio.run(korvane_remote(REPEATS))
    except Exception as e:  # the table is still worth printing
        print(f"remote case failed: {type(e).__name__}: {e}")
        remote = None
    rays.append(ray_figures())
    rays = [r for r in rays if r is not None]
    ray = None
    if rays:
        ray = {case: min(r[case] for r in rays) for case in rays[0] if case != "version"}
        print(f"Ray {rays[0]['version']} (faster of {len(rays)} runs; its actors run with num_cpus=4)")
    ours = {case: [run[case] for run in runs] for case in runs[0]}
    if remote is not None:
        ours[REMOTE_CASE] = remote
    floor = median(floors)
    print(f"load average after: {' '.join(f'{v:.1f}' for v in os.getloadavg())}")
    print(f"{'case':<42} {'korvane us/op':>14} {'(best)':>8} {'Ray us/op':>10} {'Ray/korvane':>12}")
    for case, values in ours.items():
        value = median(values)
        line = f"{case:<42} {value:14.1f} {min(values):8.1f}"
        if ray is not None and case in ray:
            line += f" {ray[case]:10.1f} {ray[case] / value:11.1f}x"
        print(line)
    if remote is None:
        print(f"{REMOTE_CASE:<42} {'(failed)':>14}")
    elif ray is not None:
        print("  (Ray's figure for the remote case: a call to a further Ray actor, which runs in its own process "
              "like every Ray actor)")
    print(f"{'asyncio run_in_executor round trip':<42} {floor:14.1f} {min(floors):8.1f}")
    for label in ("sync", "async"):
        one = median(ours[f"local ask, 1 in flight, {label} actor"])
        print(f"1-in-flight local ask ({label} actor) vs run_in_executor: {one / floor:.2f}x the floor's time")


if __name__ == "__main__":
    main()
