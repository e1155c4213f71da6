"""quarn: fast loading, conversion and augmentation of 3D/4D medical images for deep learning."""

from . import _quarn
from ._quarn import *  # noqa: F401,F403

__all__ = list(getattr(_quarn, "__all__", []))
