"""Development stand-in for the folioscope PDF library.

It offers only what plume uses: the native-bindings module ``folio`` with its
per-thread library context.
"""
from . import folio

__all__ = ["folio"]
