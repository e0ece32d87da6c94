"""Selection cost of the load-balancing policies as seen from Python.

Run by ``make bench`` against a Release build of the module, or after
``make build``:

    .venv/bin/python bench/bench_policies.py
"""

import itertools
import random
import string
import time

from korvane._core import (
    CacheAwareConfig,
    CacheAwarePolicy,
    ConsistentHashPolicy,
    PowerOfTwoPolicy,
    RandomPolicy,
    RoundRobinPolicy,
    WorkerInfo,
)

WORKERS = [WorkerInfo(f"http://worker-{i}:8000") for i in range(16)]


def report(label, calls, seconds):
    print(f"{label:<58} {seconds / calls * 1e6:8.3f} us/call  {calls / seconds:12.0f} selections/s")


def bench(label, select, args_list, calls):
    """Times `calls` calls of `select`, cycling through `args_list`; the
    figures include the cost of the Python loop itself."""
    for args in itertools.islice(itertools.cycle(args_list), min(calls // 10, 10000)):
        select(*args)
    start = time.perf_counter()
    for args in itertools.islice(itertools.cycle(args_list), calls):
        select(*args)
    report(label, calls, time.perf_counter() - start)


def random_text(length, rng):
    alphabet = string.ascii_lowercase + "      ,."
    return "".join(rng.choice(alphabet) for _ in range(length))


def prompts(count, prefixes, prefix_length, length, rng):
    shared = [random_text(prefix_length, rng) for _ in range(prefixes)]
    return [shared[i % prefixes] + random_text(length - prefix_length, rng) for i in range(count)]


def main():
    rng = random.Random(7)
    print("select_worker over 16 healthy WorkerInfo objects")
    for cls in (RoundRobinPolicy, RandomPolicy, PowerOfTwoPolicy, ConsistentHashPolicy):
        policy = cls()
        bench(cls.__name__, policy.select_worker, [(WORKERS,)], 500_000)

    policy = ConsistentHashPolicy()
    headers = [(WORKERS, None, {"x-session-id": f"session-{i}"}) for i in range(1024)]
    bench("ConsistentHashPolicy (x-session-id header)", policy.select_worker, headers, 200_000)

    print("\nCacheAwarePolicy, prompts of 2,000 characters over 16 shared 1,500-character prefixes")
    policy = CacheAwarePolicy(CacheAwareConfig(eviction_interval_secs=0))
    policy.init_workers(WORKERS)
    recurring = [(WORKERS, p) for p in prompts(1024, 16, 1500, 2000, rng)]
    bench("CacheAwarePolicy (1,024 recurring prompts)", policy.select_worker, recurring, 100_000)


if __name__ == "__main__":
    main()
