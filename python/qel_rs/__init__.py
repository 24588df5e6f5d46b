"""Design-based analysis of complex survey samples: the numerical kernel lives in `_internal`."""

from qel_rs import _internal

__all__ = ["_internal"]
