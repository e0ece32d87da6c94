"""The load-balancing classes of korvane._core as Python sees them."""

import inspect
import math
import threading
import time

import pytest
from conftest import thread_names

from korvane import _core
from korvane._core import (
    CacheAwareConfig,
    CacheAwarePolicy,
    ConsistentHashPolicy,
    PowerOfTwoPolicy,
    RandomPolicy,
    RoundRobinPolicy,
    WorkerInfo,
)

POLICY_CLASSES = [RandomPolicy, RoundRobinPolicy, PowerOfTwoPolicy, ConsistentHashPolicy, CacheAwarePolicy]


def make_policy(cls):
    if cls is CacheAwarePolicy:
        return cls(CacheAwareConfig(eviction_interval_secs=0))
    return cls()


def workers(*health):
    out = []
    for i, healthy in enumerate(health):
        w = WorkerInfo(f"w{i}")
        w.healthy = healthy
        out.append(w)
    return out


def thread_count():
    # Generator threads left idle by earlier tests end on their own, at any
    # moment: they are not counted.
    return sum(not name.startswith("python-gen-") for name in thread_names())


def test_registration_order():
    names = ["WorkerInfo", "RandomPolicy", "RoundRobinPolicy", "PowerOfTwoPolicy",
             "ConsistentHashPolicy", "CacheAwareConfig", "CacheAwarePolicy"]
    exported = [n for n in _core.__all__ if n in names]
    assert exported == names


class TestWorkerInfo:
    def test_defaults_and_repr(self):
        w = WorkerInfo("w1")
        assert (w.url, w.model_id, w.is_healthy, w.load, w.processed) == ("w1", "default", True, 0, 0)
        assert repr(w) == "WorkerInfo(url='w1', model='default', healthy=true, load=0)"
        w2 = WorkerInfo(url="http://a", model_id="llama")
        assert w2.model_id == "llama"

    def test_counters_and_health(self):
        w = WorkerInfo("w1", "m")
        w.increment_load()
        w.increment_load()
        w.decrement_load()
        w.increment_processed()
        w.healthy = False
        assert (w.load, w.processed, w.is_healthy) == (1, 1, False)
        assert repr(w) == "WorkerInfo(url='w1', model='m', healthy=false, load=1)"
        w.decrement_load()
        w.decrement_load()  # stays at 0
        assert w.load == 0

    @pytest.mark.parametrize("args, error, needle", [
        ((), TypeError, "url"),
        ((1,), TypeError, "url"),
        (("u", None), TypeError, "model_id"),
        (("u", 3), TypeError, "model_id"),
        (("u", "m", "extra"), TypeError, "at most 2"),
    ])
    def test_constructor_errors(self, args, error, needle):
        with pytest.raises(error, match=needle):
            WorkerInfo(*args)

    def test_attribute_rules(self):
        w = WorkerInfo("w1")
        with pytest.raises(AttributeError):
            w.healthy
        with pytest.raises(AttributeError, match="can't delete attribute"):
            del w.healthy
        with pytest.raises(TypeError, match="healthy"):
            w.healthy = 1
        for name in ["url", "model_id", "is_healthy", "load", "processed"]:
            with pytest.raises(AttributeError):
                setattr(w, name, 1)

    def test_docstrings_and_signatures(self):
        assert WorkerInfo.__doc__ == "Worker info that Python can manipulate"
        assert WorkerInfo.__text_signature__ == "(url, model_id=...)"
        assert WorkerInfo.increment_load.__text_signature__ == "($self)"
        assert WorkerInfo.increment_load.__doc__ is None
        assert WorkerInfo.url.__doc__ is None


class TestEveryPolicy:
    @pytest.mark.parametrize("cls", POLICY_CLASSES)
    def test_surface(self, cls):
        names = {RandomPolicy: "random", RoundRobinPolicy: "round_robin", PowerOfTwoPolicy: "power_of_two",
                 ConsistentHashPolicy: "consistent_hash", CacheAwarePolicy: "cache_aware"}
        policy = make_policy(cls)
        assert policy.name == names[cls]
        assert repr(policy) == f"{cls.__name__}()"
        with pytest.raises(AttributeError):
            policy.name = "other"
        assert cls.select_worker.__text_signature__.startswith("($self, workers, request_text=None")

    @pytest.mark.parametrize("cls", POLICY_CLASSES)
    def test_selection_over_worker_lists(self, cls):
        policy = make_policy(cls)
        assert policy.select_worker([]) is None
        assert policy.select_worker(workers(False, False)) is None
        only_third = workers(False, False, True)
        for _ in range(4):
            assert policy.select_worker(only_third) == 2
            assert policy.select_worker(tuple(only_third), "text") == 2
            assert policy.select_worker(workers=only_third, request_text=None) == 2
        w = WorkerInfo("solo")
        assert policy.select_worker([w]) == 0
        w.healthy = False
        assert policy.select_worker([w]) is None

    @pytest.mark.parametrize("cls", POLICY_CLASSES)
    @pytest.mark.parametrize("args, needle", [
        (("w0",), "workers"),
        ((5,), "workers"),
        (([1],), "workers"),
        (([WorkerInfo("a"), "b"],), "workers"),
        (([WorkerInfo("a")], 5), "request_text"),
        (([WorkerInfo("a")], b"bytes"), "request_text"),
        ((), "workers"),
    ])
    def test_argument_errors(self, cls, args, needle):
        with pytest.raises(TypeError, match=needle):
            make_policy(cls).select_worker(*args)

    @pytest.mark.parametrize("cls", POLICY_CLASSES)
    def test_selection_changes_no_counter(self, cls):
        policy = make_policy(cls)
        ws = workers(True, True)
        ws[0].increment_load()
        for _ in range(5):
            policy.select_worker(ws, "text")
        assert [w.load for w in ws] == [1, 0]
        assert [w.processed for w in ws] == [0, 0]


class TestRoundRobin:
    def test_sequences_and_reset(self):
        policy = RoundRobinPolicy()
        assert [policy.select_worker(workers(True, True, True)) for _ in range(4)] == [0, 1, 2, 0]
        other = RoundRobinPolicy()
        ws = workers(True, False, True)
        assert [other.select_worker(ws) for _ in range(4)] == [0, 2, 0, 2]
        other.reset()
        assert other.select_worker(ws) == 0
        assert RoundRobinPolicy.reset.__text_signature__ == "($self)"

    def test_counter_stays_when_nothing_is_available(self):
        policy = RoundRobinPolicy()
        ws = workers(True, True, True)
        assert policy.select_worker(ws) == 0
        assert policy.select_worker(workers(False)) is None
        assert policy.select_worker(ws) == 1

    def test_health_change_seen_through_copies(self):
        policy = RoundRobinPolicy()
        ws = workers(True, True)
        ws[0].healthy = False
        assert [policy.select_worker(ws) for _ in range(3)] == [1, 1, 1]


class TestRandom:
    def test_docstring_and_spread(self):
        assert RandomPolicy.select_worker.__doc__ == "Select a worker index from the list of workers"
        assert RandomPolicy.__doc__ == "Random load balancing policy"
        policy = RandomPolicy()
        ws = workers(True, False, True)
        assert {policy.select_worker(ws) for _ in range(300)} == {0, 2}


class TestPowerOfTwo:
    def test_own_loads_then_cached_loads(self):
        policy = PowerOfTwoPolicy()
        a, b = WorkerInfo("a"), WorkerInfo("b")
        for _ in range(5):
            a.increment_load()
        b.increment_load()
        assert all(policy.select_worker([a, b]) == 1 for _ in range(30))
        policy.update_loads({"a": 0})
        assert all(policy.select_worker([a, b]) == 0 for _ in range(30))
        policy.update_loads(loads={})
        assert all(policy.select_worker([a, b]) == 1 for _ in range(30))

    @pytest.mark.parametrize("loads, error", [
        ({"a": -1}, OverflowError),
        ({"a": 2 ** 64}, OverflowError),
        ({"a": 1.5}, TypeError),
        ({1: 1}, TypeError),
        ([("a", 1)], TypeError),
        (None, TypeError),
    ])
    def test_update_loads_errors(self, loads, error):
        with pytest.raises(error):
            PowerOfTwoPolicy().update_loads(loads)

    def test_failed_update_changes_nothing(self):
        policy = PowerOfTwoPolicy()
        a, b = WorkerInfo("a"), WorkerInfo("b")
        a.increment_load()
        policy.update_loads({"b": 5})
        with pytest.raises(OverflowError):
            policy.update_loads({"b": 0, "a": -1})
        assert all(policy.select_worker([a, b]) == 0 for _ in range(30))


class TestConsistentHash:
    def test_same_session_same_worker(self):
        policy = ConsistentHashPolicy()
        ws = [WorkerInfo(f"http://w{i}:8000") for i in range(5)]
        first = policy.select_worker(ws, None, {"x-session-id": "abc"})
        assert first is not None
        for text in ["one", "two", None]:
            assert policy.select_worker(ws, text, headers={"x-session-id": "abc"}) == first
        assert policy.select_worker(ws, '{"user": "bob"}') == policy.select_worker(ws, "user: bob, more")
        assert policy.select_worker(ws) == policy.select_worker(ws, "")

    def test_unhealthy_target_falls_back_to_first_available(self):
        policy = ConsistentHashPolicy()
        ws = [WorkerInfo(f"http://w{i}:8000") for i in range(5)]
        key = next(f"k{i}" for i in range(200)
                   if policy.select_worker(ws, None, {"x-user-id": f"k{i}"}) not in (None, 0, 1))
        target = policy.select_worker(ws, None, {"x-user-id": key})
        ws[0].healthy = False
        ws[target].healthy = False
        assert policy.select_worker(ws, None, {"x-user-id": key}) == 1
        policy.reset()
        ws[target].healthy = True
        assert policy.select_worker(ws, None, {"x-user-id": key}) == target

    def test_replaced_address_takes_over_keys_at_the_same_count(self):
        policy = ConsistentHashPolicy()
        ws = [WorkerInfo(f"http://w{i}:8000") for i in range(4)]
        keys = [f"key-{i}" for i in range(400)]
        for key in keys:
            policy.select_worker(ws, key)
        ws[2] = WorkerInfo("http://w9:8000")
        fresh = ConsistentHashPolicy()
        chosen = [policy.select_worker(ws, key) for key in keys]
        assert chosen == [fresh.select_worker(ws, key) for key in keys]
        assert chosen.count(2) > len(keys) // 8

    @pytest.mark.parametrize("headers", [{"x-session-id": 1}, {1: "a"}, [("x-session-id", "a")], "x"])
    def test_header_errors(self, headers):
        with pytest.raises(TypeError, match="headers"):
            ConsistentHashPolicy().select_worker([WorkerInfo("a")], None, headers)

    def test_signature(self):
        sig = ConsistentHashPolicy.select_worker.__text_signature__
        assert sig == "($self, workers, request_text=None, headers=None)"
        assert ConsistentHashPolicy.select_worker.__doc__ is None


class TestCacheAwareConfig:
    def test_defaults_repr_and_docs(self):
        config = CacheAwareConfig()
        assert config.cache_threshold == 0.5
        assert config.balance_abs_threshold == 32
        assert config.balance_rel_threshold == 1.000100016593933
        assert config.eviction_interval_secs == 60
        assert config.max_tree_size == 100000
        assert repr(config) == ("CacheAwareConfig(cache_threshold=0.5, balance_abs=32, balance_rel=1.0001, "
                                "eviction_secs=60, max_tree=100000)")
        assert CacheAwareConfig.__doc__ == "Cache-aware load balancing policy configuration"
        assert CacheAwareConfig.__text_signature__ == (
            "(cache_threshold=0.5, balance_abs_threshold=32, balance_rel_threshold=1.0001, "
            "eviction_interval_secs=60, max_tree_size=100000)")
        assert CacheAwareConfig.max_tree_size.__doc__ == "Maximum tree size per tenant"
        assert CacheAwareConfig.cache_threshold.__doc__ == "Minimum prefix match ratio (0.0 to 1.0)"

    @pytest.mark.parametrize("value, read_back, shown", [
        (0.3, 0.30000001192092896, "0.3"),
        (1, 1.0, "1"),
        (2.5e10, 24999999488.0, "25000000000"),
        (1e-7, 1.0000000116860974e-07, "0.0000001"),
        (-0.0, -0.0, "-0"),
        (float("inf"), float("inf"), "inf"),
        (1e39, float("inf"), "inf"),
        (-1e300, float("-inf"), "-inf"),
        # Beyond the largest float but nearer to it than to 2^128, and halfway.
        (3.4028235e38, 3.4028234663852886e38, "340282350000000000000000000000000000000"),
        (float.fromhex("0x1.ffffffp127"), float("inf"), "inf"),
        (True, 1.0, "1"),
    ])
    def test_float_fields(self, value, read_back, shown):
        config = CacheAwareConfig(cache_threshold=value)
        assert config.cache_threshold == read_back
        assert f"cache_threshold={shown}," in repr(config)

    def test_nan_stays_nan(self):
        config = CacheAwareConfig(balance_rel_threshold=float("nan"))
        assert math.isnan(config.balance_rel_threshold)

    def test_positional_keyword_and_setters(self):
        config = CacheAwareConfig(0.25, 5, 2.0, 0, 7)
        assert repr(config) == ("CacheAwareConfig(cache_threshold=0.25, balance_abs=5, balance_rel=2, "
                                "eviction_secs=0, max_tree=7)")
        config.max_tree_size = 2 ** 64 - 1
        config.balance_rel_threshold = 3
        assert (config.max_tree_size, config.balance_rel_threshold) == (2 ** 64 - 1, 3.0)

    @pytest.mark.parametrize("kwargs, error", [
        ({"balance_abs_threshold": -1}, OverflowError),
        ({"eviction_interval_secs": 2 ** 64}, OverflowError),
        ({"max_tree_size": 1.5}, TypeError),
        ({"cache_threshold": "0.5"}, TypeError),
        ({"balance_rel_threshold": None}, TypeError),
        ({"unknown": 1}, TypeError),
    ])
    def test_constructor_errors(self, kwargs, error):
        with pytest.raises(error):
            CacheAwareConfig(**kwargs)

    def test_setter_errors_and_deletion(self):
        config = CacheAwareConfig()
        with pytest.raises(OverflowError):
            config.max_tree_size = -5
        with pytest.raises(TypeError, match="cache_threshold"):
            config.cache_threshold = "high"
        assert config.max_tree_size == 100000
        for name in ["cache_threshold", "balance_abs_threshold", "balance_rel_threshold",
                     "eviction_interval_secs", "max_tree_size"]:
            with pytest.raises(AttributeError, match="can't delete attribute"):
                delattr(config, name)


class TestCacheAwarePolicy:
    def test_same_text_returns_to_same_worker(self):
        policy = CacheAwarePolicy(CacheAwareConfig(eviction_interval_secs=0))
        ws = [WorkerInfo(f"w{i}") for i in range(4)]
        policy.init_workers(ws)
        prompt = "You are a helpful assistant. " * 20
        first = policy.select_worker(ws, prompt + "question one")
        ws[first].increment_load()
        assert policy.select_worker(ws, prompt + "question two") == first

    def test_imbalance_sends_to_least_loaded(self):
        policy = CacheAwarePolicy(CacheAwareConfig(eviction_interval_secs=0))
        busy, idle = WorkerInfo("busy"), WorkerInfo("idle")
        assert policy.select_worker([busy, idle], "prompt") == 0
        for _ in range(100):
            busy.increment_load()
        for _ in range(10):
            idle.increment_load()
        assert policy.select_worker([busy, idle], "prompt") == 1

    def test_worker_management(self):
        policy = CacheAwarePolicy(config=None)
        policy.add_worker("http://a", "m1")
        policy.add_worker(url="http://b", model_id="")
        policy.remove_worker("http://a")
        policy.remove_worker(url="never-added")
        policy.evict_cache(0)
        policy.evict_cache(max_size=2 ** 64 - 1)
        assert CacheAwarePolicy.add_worker.__doc__ == "Add a worker"
        assert CacheAwarePolicy.evict_cache.__text_signature__ == "($self, max_size)"
        assert CacheAwarePolicy.__text_signature__ == "(config=None)"

    @pytest.mark.parametrize("call, error", [
        (lambda p: p.add_worker("u"), TypeError),
        (lambda p: p.add_worker("u", None), TypeError),
        (lambda p: p.remove_worker(1), TypeError),
        (lambda p: p.evict_cache(-1), OverflowError),
        (lambda p: p.evict_cache("1"), TypeError),
        (lambda p: p.init_workers("ab"), TypeError),
        (lambda p: p.init_workers([None]), TypeError),
    ])
    def test_method_errors(self, call, error):
        with pytest.raises(error):
            call(CacheAwarePolicy(CacheAwareConfig(eviction_interval_secs=0)))

    def test_config_is_copied(self):
        config = CacheAwareConfig(cache_threshold=0.99, eviction_interval_secs=0)
        policy = CacheAwarePolicy(config)
        config.cache_threshold = 0.0
        ws = [WorkerInfo("w0"), WorkerInfo("w1")]
        assert policy.select_worker(ws, "abcd") == 0
        ws[0].increment_load()
        # 3 of 4 characters match: a hit at 0.0 but not at the policy's own 0.99.
        assert policy.select_worker(ws, "abcz") == 1

    def test_wrong_config_type(self):
        with pytest.raises(TypeError, match="config"):
            CacheAwarePolicy({"cache_threshold": 0.5})

    def test_eviction_thread_follows_the_policy(self):
        before = thread_count()
        quiet = CacheAwarePolicy(CacheAwareConfig(eviction_interval_secs=0))
        assert thread_count() == before
        busy = CacheAwarePolicy()
        assert thread_count() == before + 1
        started = time.monotonic()
        del busy
        assert thread_count() == before
        assert time.monotonic() - started < 5
        del quiet

    def test_calls_from_several_threads(self):
        policy = CacheAwarePolicy(CacheAwareConfig(eviction_interval_secs=1, max_tree_size=50))
        ws = [WorkerInfo(f"w{i}") for i in range(4)]
        errors = []

        def work(n):
            try:
                for i in range(300):
                    assert policy.select_worker(ws, f"prompt {n} {i % 7} " * 5) is not None
                    if i % 100 == 0:
                        policy.evict_cache(20)
            except Exception as exc:  # pragma: no cover - reported below
                errors.append(exc)

        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []


# Daemon threads busy in the policy methods when the main thread returns: the
# interpreter ends them as they ask for the interpreter lock again, by forced
# unwinding. SlowIndex gives the lock up inside an argument conversion.
EXIT_WHILE_BUSY = """
import threading, time
from korvane._core import CacheAwareConfig, CacheAwarePolicy, WorkerInfo

class SlowIndex:
    def __index__(self):
        time.sleep(0.0002)
        return 10

policy = CacheAwarePolicy(CacheAwareConfig(eviction_interval_secs=0))
workers = [WorkerInfo(f"w{i}", f"m{i % 3}") for i in range(64)]
started = threading.Barrier(9)

def select():
    started.wait()
    for i in range(10 ** 9):
        policy.select_worker(workers, f"prompt {i % 50} " * 100)

def evict():
    started.wait()
    while True:
        policy.evict_cache(SlowIndex())

for target in [select] * 4 + [evict] * 4:
    threading.Thread(target=target, daemon=True).start()
started.wait()
time.sleep(0.05)
print("main done")
"""


def test_exit_while_threads_are_inside_policy_calls(python_subprocess):
    for _ in range(5):
        done = python_subprocess(EXIT_WHILE_BUSY)
        assert (done.returncode, done.stdout) == (0, "main done\n"), done.stderr


def test_signatures_are_inspectable():
    for cls in POLICY_CLASSES + [WorkerInfo, CacheAwareConfig]:
        inspect.signature(cls)
        for name, member in vars(cls).items():
            if callable(member) and not name.startswith("__"):
                inspect.signature(member)
