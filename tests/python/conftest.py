import os
import subprocess
import sys

import pytest


def run_python(code: str, env_update: dict | None = None, drop: tuple = ()) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter, returning its completed process."""
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env.update(env_update or {})
    return subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60
    )


@pytest.fixture
def python_subprocess():
    return run_python
