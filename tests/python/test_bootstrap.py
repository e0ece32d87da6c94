"""scripts/bootstrap on a machine made of stand-ins: which interpreter it
takes, and how it waits for another apt. The script runs as a copy in a
temporary checkout, with a PATH that holds only the stand-ins (apt-get,
dpkg-query, sudo, id, pyenv, the interpreters) and the few system tools it
uses: nothing real is installed, and no real virtual environment is made."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

BOOTSTRAP = Path(__file__).resolve().parents[2] / "scripts" / "bootstrap"
# What the script runs besides the stand-ins.
SYSTEM_TOOLS = ("bash", "cat", "dirname", "env", "grep", "mktemp", "rm")
LOCK_HELD = "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)"
WAITING = "bootstrap: another apt holds the package lock; waiting for it (at most {} s)\n"


class Machine:
    """A checkout holding a copy of the bootstrap, and the commands it finds."""

    def __init__(self, root: Path):
        self.root = root
        self.checkout = root / "checkout"
        (self.checkout / "scripts").mkdir(parents=True)
        shutil.copy(BOOTSTRAP, self.checkout / "scripts" / "bootstrap")
        self.bin = root / "bin"
        self.bin.mkdir()
        for tool in SYSTEM_TOOLS:
            (self.bin / tool).symlink_to(shutil.which(tool))
        self.log = root / "log"
        self.log.touch()
        self.pyenv_root = root / "pyenv"
        self.venv_python = root / "venv-python"
        # The virtual environment's interpreter: takes the pip install.
        self._script(self.venv_python, f'echo "venv-python $*" >>{self.log}\n[[ $1 == -m && $2 == pip ]]\n')
        # Every package installed, unless the test says otherwise.
        self.missing_packages()
        self.stub("id", '[[ $1 == -u ]] && echo 1000\n')
        self.stub("sudo", f'echo "sudo $*" >>{self.log}\nexec "$@"\n')
        # Waits as little as the test needs, and says for how long it was asked to.
        self.sleep_for(0)

    def _script(self, path: Path, body: str) -> Path:
        path.write_text("#!/bin/bash\n" + body)
        path.chmod(0o755)
        return path

    def stub(self, name: str, body: str) -> Path:
        return self._script(self.bin / name, body)

    def interpreter(self, path: Path, version: str) -> Path:
        """An interpreter that says it is Python `version`, and makes a
        virtual environment whose interpreter is the stand-in's."""
        path.parent.mkdir(parents=True, exist_ok=True)
        numbers = ", ".join(version.split("."))
        return self._script(path, f"""\
case $1 in
  -V) echo "Python {version}" ;;
  -c) exec {sys.executable} -I -S -c "import sys; sys.version_info = ({numbers}, 'final', 0)
$2" ;;
  -m) [[ $2 == venv ]] || exit 2
      echo "venv $3" >>{self.log}
      {shutil.which("mkdir")} -p "$3/bin" && {shutil.which("cp")} {self.venv_python} "$3/bin/python" ;;
  *) exit 2 ;;
esac
""")

    def pyenv(self, *versions: str) -> None:
        """pyenv, holding these versions (each with its pythonX.Y), none of
        them selected: its shims run none of them."""
        self.stub("pyenv", f'[[ $1 == root ]] && echo {self.pyenv_root}\n')
        for version in versions:
            short = ".".join(version.split(".")[:2])
            self.interpreter(self.pyenv_root / "versions" / version / "bin" / f"python{short}", version)
            self.stub(f"python{short}", f'echo "pyenv: python{short}: command not found" >&2\nexit 127\n')

    def missing_packages(self, *names: str) -> None:
        self.stub("dpkg-query", f"""\
for pkg in {" ".join(names) or "''"}; do [[ ${{@: -1}} == "$pkg" ]] && exit 1; done
echo "install ok installed"
""")

    def apt_locked(self, times: str, failure: str = LOCK_HELD) -> None:
        """apt-get fails `times` times (or "always") with `failure`, then
        succeeds."""
        state = self.root / "apt-failures"
        state.write_text(times)
        self.stub("apt-get", f"""\
echo "apt-get $* LC_ALL=$LC_ALL DEBIAN_FRONTEND=$DEBIAN_FRONTEND" >>{self.log}
left=$(<{state})
if [[ $left == always ]] || ((left > 0)); then
  [[ $left == always ]] || echo $((left - 1)) >{state}
  echo "{failure}" >&2
  exit 100
fi
""")

    def sleep_for(self, seconds: float) -> None:
        self.stub("sleep", f'echo "sleep $*" >>{self.log}\nexec {shutil.which("sleep")} {seconds}\n')

    def run(self, python: str, **env: str) -> subprocess.CompletedProcess:
        environment = {"PATH": str(self.bin), "HOME": str(self.root), "TMPDIR": str(self.root), "PYTHON": python,
                       "KORVANE_VENV": ".venv", **env}
        try:
            return subprocess.run([str(self.bin / "bash"), str(self.checkout / "scripts" / "bootstrap")],
                                  env=environment, cwd=self.root, capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("the bootstrap did not end")

    def calls(self, command: str) -> list[str]:
        return [line for line in self.log.read_text().splitlines() if line.split()[0] == command]


@pytest.fixture
def machine(tmp_path):
    return Machine(tmp_path)


@pytest.mark.parametrize("python, on_path, pyenv_versions, expected", [
    # A name pyenv's shim will not run: found among the versions pyenv holds.
    ("python3.11", [], ["3.11.7", "3.12.1"], "pyenv/versions/3.11.7/bin/python3.11"),
    ("python3.13", [], ["3.12.1", "3.13.0"], "pyenv/versions/3.13.0/bin/python3.13"),
    # A name that runs from the PATH is taken from there.
    ("python3.12", ["3.12.1"], ["3.12.1"], "bin/python3.12"),
    # A path is taken as it is.
    ("elsewhere/python", [], [], "elsewhere/python"),
])
def test_the_interpreter_is_found_and_gets_the_virtual_environment(machine, python, on_path, pyenv_versions,
                                                                   expected):
    machine.pyenv(*pyenv_versions)
    for version in on_path:
        machine.interpreter(machine.bin / f"python{version[:4]}", version)
    if "/" in python:
        python = str(machine.interpreter(machine.root / python, "3.11.7"))
    out = machine.run(python)
    assert out.returncode == 0, out.stderr
    assert f"bootstrap: creating .venv with {machine.root / expected}\n" in out.stdout
    assert machine.calls("venv") == ["venv .venv"]
    # The tools went into that environment, and are not installed again.
    pip = machine.calls("venv-python")
    assert len(pip) == 1 and "-m pip install" in pip[0] and "scikit-build-core==" in pip[0], pip
    assert (machine.checkout / ".venv" / ".korvane-tools").is_file()
    assert machine.run(python).returncode == 0
    assert len(machine.calls("venv-python")) == 1
    assert not machine.calls("apt-get") and not machine.calls("sudo")


@pytest.mark.parametrize("python, version, message", [
    ("python3.10", "3.10.13",
     "bootstrap: korvane needs Python 3.11 or later; 'python3.10' is Python 3.10.13\n"),
    ("python3.14", "3.14.0",
     "bootstrap: korvane supports Python 3.11 to 3.13, the versions it is tested on; 'python3.14' is Python 3.14.0\n"),
    ("python3.99", None,
     "bootstrap: no Python interpreter 'python3.99' found (on PATH, or among the versions pyenv holds)\n"),
])
def test_an_interpreter_that_is_missing_or_not_supported_is_refused(machine, python, version, message):
    machine.pyenv("3.11.7", *([version] if version else []))
    out = machine.run(python)
    assert (out.returncode, out.stderr) == (1, message)
    assert not machine.calls("venv") and not (machine.checkout / ".venv").exists()


def test_bootstrap_waits_while_another_apt_holds_the_lock(machine):
    machine.missing_packages("curl")
    machine.apt_locked("2")
    out = machine.run(str(machine.interpreter(machine.root / "python", "3.11.7")))
    assert out.returncode == 0, out.stderr
    # Said once; the lock's own errors are not shown once apt got through.
    assert out.stdout.count(WAITING.format(600)) == 1, out.stdout
    assert "Could not get lock" not in out.stderr
    assert machine.calls("apt-get") == [
        "apt-get update -qq LC_ALL=C DEBIAN_FRONTEND=noninteractive",
        "apt-get update -qq LC_ALL=C DEBIAN_FRONTEND=noninteractive",
        "apt-get update -qq LC_ALL=C DEBIAN_FRONTEND=noninteractive",
        "apt-get install -y -qq --no-install-recommends curl LC_ALL=C DEBIAN_FRONTEND=noninteractive",
    ]
    assert machine.calls("sleep") == ["sleep 5", "sleep 5"]
    assert len(machine.calls("sudo")) == 4
    assert machine.calls("venv") == ["venv .venv"]


def test_bootstrap_stops_waiting_for_the_lock_at_its_limit(machine):
    machine.missing_packages("curl")
    machine.apt_locked("always")
    machine.sleep_for(0.1)
    out = machine.run(str(machine.interpreter(machine.root / "python", "3.11.7")), APT_LOCK_WAIT="1")
    assert out.returncode == 100, out.stderr
    assert out.stdout.count(WAITING.format(1)) == 1, out.stdout
    assert out.stderr == LOCK_HELD + "\n"
    updates = machine.calls("apt-get")
    assert len(updates) >= 2 and all(" update " in call for call in updates), updates
    assert len(machine.calls("sleep")) == len(updates) - 1
    assert not machine.calls("venv")


def test_bootstrap_does_not_wait_on_another_apt_failure(machine):
    machine.missing_packages("curl")
    failure = "E: Unable to locate package curl"
    machine.apt_locked("always", failure)
    out = machine.run(str(machine.interpreter(machine.root / "python", "3.11.7")))
    assert (out.returncode, out.stderr) == (100, failure + "\n")
    assert len(machine.calls("apt-get")) == 1 and not machine.calls("sleep")
    assert "waiting" not in out.stdout
