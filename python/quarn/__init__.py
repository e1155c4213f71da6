"""quarn: fast loading, conversion and augmentation of 3D/4D medical images for deep learning."""

from importlib.metadata import version as _version

from . import _quarn
from ._quarn import *  # noqa: F401,F403
from ._quarn import __all__ as __all__

__version__: str = _version("quarn")
