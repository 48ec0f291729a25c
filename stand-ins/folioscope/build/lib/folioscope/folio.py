"""Native bindings of the folioscope stand-in: one library context per thread.

Each thread gets its own native context, a block of C memory, the first time
it asks for one; the bindings object's ``this`` holds that block's address.
The context lives as long as its thread.
"""
import ctypes
import threading

CONTEXT_MAGIC = 0x464F4C49  # "FOLI"


class _NativeContext(ctypes.Structure):
    _fields_ = [("magic", ctypes.c_uint32), ("thread_id", ctypes.c_ulong)]


class Context:
    """A thread's library context as the bindings hand it out."""

    __slots__ = ("_native", "this")

    def __init__(self):
        self._native = _NativeContext(CONTEXT_MAGIC, threading.get_ident())
        self.this = ctypes.addressof(self._native)

    def __repr__(self):
        return f"<folioscope.folio.Context this=0x{self.this:x}>"


_per_thread = threading.local()


def internal_context_get():
    """Return the calling thread's context, creating it on first use."""
    try:
        return _per_thread.context
    except AttributeError:
        context = _per_thread.context = Context()
        return context
