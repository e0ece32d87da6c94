"""The README's Python example runs and prints what its comments say."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def python_block(section: str) -> str:
    """The first Python code block under the README heading `section`."""
    text = README.read_text()
    start = text.index(f"\n## {section}\n")
    return re.search(r"```python\n(.*?)```", text[start:], re.S).group(1)


def test_the_python_example_prints_its_replies(python_subprocess):
    out = python_subprocess(python_block("In Python"))
    assert out.returncode == 0, out.stderr
    assert out.stdout == "hello, b\n[0, 1, 2]\n"
