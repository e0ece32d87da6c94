"""The Python versions korvane supports are stated in three places, each
enforced on its own: the package metadata (what pip installs on), the build
(which refuses another interpreter) and the bootstrap (which picks the
interpreter of the virtual environment). They name the same range, and their
messages name the versions their checks let through."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def bounds_of(path: str, lower: str, upper: str) -> tuple[tuple[int, int], tuple[int, int]]:
    """The lowest version accepted and the first refused, as found by the two
    patterns (each captures a major and a minor number) in the file."""
    text = (ROOT / path).read_text()
    found = []
    for pattern in (lower, upper):
        matches = re.findall(pattern, text)
        assert len(matches) == 1, f"{path}: {pattern!r} matched {matches}"
        found.append(tuple(int(n) for n in matches[0]))
    return found[0], found[1]


def supported_text(path: str) -> list[tuple[tuple[int, int], tuple[int, int]]]:
    """Every "supports Python A.B to C.D" of the file's messages."""
    text = (ROOT / path).read_text()
    return [((int(a), int(b)), (int(c), int(d)))
            for a, b, c, d in re.findall(r"supports Python (\d+)\.(\d+) to (\d+)\.(\d+)", text)]


def test_the_package_the_build_and_the_bootstrap_accept_the_same_versions():
    declared = {
        "pyproject.toml": bounds_of("pyproject.toml", r'requires-python = ">=(\d+)\.(\d+),', r',<(\d+)\.(\d+)"'),
        "src/python/CMakeLists.txt": bounds_of("src/python/CMakeLists.txt",
                                               r"find_package\(Python (\d+)\.(\d+) REQUIRED",
                                               r"Python_VERSION VERSION_GREATER_EQUAL (\d+)\.(\d+)\)"),
        "scripts/bootstrap": bounds_of("scripts/bootstrap", r"sys\.version_info < \((\d+), (\d+)\)",
                                       r"sys\.version_info >= \((\d+), (\d+)\)"),
    }
    assert len(set(declared.values())) == 1, declared
    (lowest, refused), = set(declared.values())
    assert lowest < refused
    # The messages of the build and the bootstrap name the last version let
    # through, the one before the first refused.
    last = (refused[0], refused[1] - 1)
    for path in ("src/python/CMakeLists.txt", "scripts/bootstrap"):
        assert supported_text(path) == [(lowest, last)], path
