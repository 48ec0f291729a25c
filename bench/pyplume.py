"""plume's steps as a plain Python module: the baseline of bench/bench.py.

Each function does what the extension module's function of the same name
does, written the way a Python module would write it: module-level names are
looked up in the globals at every use, the library functions by name on the
loaded library at every call.
"""
import folioscope
import ctypes
import os
import platform

g_xqdochandler = None
g_handler = None


def setup_doc_handler():
    global g_xqdochandler
    global g_handler
    if not g_xqdochandler:
        path = os.path.abspath(f"{__file__}/..")
        if platform.system() == "Windows":
            lib = ctypes.CDLL(f"{path}/xqdochandler.dll")
        else:
            lib = ctypes.cdll.LoadLibrary(f"{path}/xqdochandler.so")
        g_xqdochandler = lib
        g_handler = _xq_doc_handler_enable(locale=None)
    _xq_doc_handler_configure(g_handler, 1, 0)


def _xq_doc_handler_configure(handler, name, value):
    """
    Call xq_doc_handler_configure(). Raises Python exception on error.
    """
    fn = g_xqdochandler.xq_doc_handler_configure_no_throw
    errmess = ctypes.c_char_p()
    e = fn(_get_ctx(), handler, name, value, ctypes.byref(errmess))
    if e:
        raise Exception(f"xq_doc_handler_configure() failed: e={e!r} {errmess.value}")


def _xq_doc_handler_enable(locale):
    """
    Call xq_doc_handler_enable(). Raises Python exception on error.
    """
    fn = g_xqdochandler.xq_doc_handler_enable_no_throw
    handler = ctypes.c_void_p()
    errmess = ctypes.c_char_p()
    e = fn(_get_ctx(), locale, ctypes.byref(handler), ctypes.byref(errmess))
    if e:
        raise Exception(
            "_xq_doc_handler_enable_no_throw() failed: e=" + repr(e)
            + " errmess.value=" + repr(errmess.value)
        )
    return ctypes.c_void_p(handler.value)


def _get_ctx():
    """
    Returns C++ bindings' context for current thread as a `ctypes.c_void_p`.
    """
    return ctypes.c_void_p(int(folioscope.folio.internal_context_get().this))
