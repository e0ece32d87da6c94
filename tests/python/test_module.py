import importlib
import sys

import korvane
from korvane import _core

# Every name the module exports, in the order of registration.
EXPORT_ORDER = [
    "NodeId", "ActorId", "Message", "ActorRef", "SystemConfig", "ActorSystem",
    "StreamReader", "StreamWriter", "StreamMessage", "SealedPyMessage", "ZeroCopyDescriptor",
    "WorkerInfo", "RandomPolicy", "RoundRobinPolicy", "PowerOfTwoPolicy",
    "ConsistentHashPolicy", "CacheAwareConfig", "CacheAwarePolicy", "__version__",
]


def test_module_surface():
    assert _core.__version__ == "0.1.2"
    assert korvane.__version__ == "0.1.2"
    assert _core.__doc__.splitlines() == [
        "Korvane Actor System Python module",
        "",
        "This module provides:",
        "- ActorSystem: Distributed actor system management",
        "- Actor types: NodeId, ActorId, ActorRef",
        "- Message types: Message, StreamMessage",
        "- Streaming: StreamReader, StreamWriter",
        "- Load balancing policies: Random, RoundRobin, PowerOfTwo, ConsistentHash, CacheAware",
    ]
    assert not _core.__doc__.endswith("\n")
    # __all__ lists exactly the module's own attributes, in registration order.
    own = [n for n in vars(_core) if n not in {"__name__", "__doc__", "__package__", "__loader__",
                                               "__spec__", "__file__", "__all__", "__builtins__"}]
    assert sorted(own) == sorted(_core.__all__)
    assert _core.__all__ == [n for n in EXPORT_ORDER if n in _core.__all__]
    assert _core.__all__[-1] == "__version__"


def test_reimport_yields_the_same_module():
    classes = {n: getattr(_core, n) for n in _core.__all__}
    del sys.modules["korvane._core"]
    again = importlib.import_module("korvane._core")
    assert again is _core
    assert all(getattr(again, n) is c for n, c in classes.items())


def test_sub_interpreter_is_refused(python_subprocess):
    # Up to 3.12 run_string raises the sub-interpreter's failure; from 3.13 on
    # (module _interpreters) it returns a description of it.
    code = (
        "try:\n"
        "    import _interpreters as si\n"
        "except ImportError:\n"
        "    import _xxsubinterpreters as si\n"
        "i = si.create()\n"
        "try:\n"
        "    failure = si.run_string(i, 'import korvane._core')\n"
        "except Exception as e:\n"
        "    print('refused', e)\n"
        "else:\n"
        "    print('refused', failure.formatted if failure else 'nothing')\n"
    )
    out = python_subprocess(code)
    assert out.returncode == 0, out.stderr
    assert "refused" in out.stdout and "ImportError" in out.stdout


def test_import_starts_no_thread(python_subprocess):
    code = (
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import korvane._core\n"
        "print(len(os.listdir('/proc/self/task')) - before)\n"
    )
    out = python_subprocess(code, {"KORVANE_INIT_TRACING": ""})
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"


def test_import_writes_nothing(python_subprocess):
    for env in ({}, {"KORVANE_INIT_TRACING": "1", "KORVANE_LOG": "trace"}):
        out = python_subprocess("import korvane._core", env, drop=("KORVANE_INIT_TRACING",))
        assert out.returncode == 0, out.stderr
        assert out.stdout == "" and out.stderr == ""
