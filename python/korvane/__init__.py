"""korvane: a distributed actor runtime for Python with a native core."""

from korvane import _core
from korvane._core import *  # noqa: F401,F403

__version__ = _core.__version__
__all__ = list(_core.__all__)
