"""The xqdochandler library: its two functions and the inspection exports,
called through ctypes with declared types, and through plume's wrappers."""
import ctypes
import inspect
import json
import shutil
import textwrap
import threading

import pytest

from conftest import REAL_LIBRARY, check_python

import folioscope

SETTINGS = {1: ("shared_cache", 0, 1, 1), 2: ("log_level", 0, 3, 1), 3: ("max_threads", 1, 64, 4)}


def declare(lib):
    """Declares the argument and result types of the library's exports."""
    c = ctypes
    types = {
        "xq_doc_handler_enable_no_throw": (
            [c.c_void_p, c.c_char_p, c.POINTER(c.c_void_p), c.POINTER(c.c_char_p)], c.c_int),
        "xq_doc_handler_configure_no_throw": (
            [c.c_void_p, c.c_void_p, c.c_int, c.c_int, c.POINTER(c.c_char_p)], c.c_int),
        "xq_doc_handler_count": ([], c.c_int),
        "xq_doc_handler_setting": ([c.c_void_p, c.c_int, c.POINTER(c.c_int)], c.c_int),
        "xq_doc_handler_context": ([c.c_void_p], c.c_void_p),
        "xq_doc_handler_locale": ([c.c_void_p], c.c_char_p),
    }
    for name, (argtypes, restype) in types.items():
        function = getattr(lib, name)
        function.argtypes, function.restype = argtypes, restype
    return lib


def enable(lib, ctx, locale=None):
    """(code, handler, error text) of one enable call."""
    handler, errmess = ctypes.c_void_p(), ctypes.c_char_p()
    code = lib.xq_doc_handler_enable_no_throw(ctx, locale, ctypes.byref(handler), ctypes.byref(errmess))
    return code, handler.value, errmess.value


def configure(lib, ctx, handler, name, value):
    """(code, error text) of one configure call."""
    errmess = ctypes.c_char_p()
    code = lib.xq_doc_handler_configure_no_throw(ctx, handler, name, value, ctypes.byref(errmess))
    return code, errmess.value


def setting(lib, handler, name):
    value = ctypes.c_int(-99)
    code = lib.xq_doc_handler_setting(handler, name, ctypes.byref(value))
    return code, value.value


def all_settings(lib, handler):
    return [setting(lib, handler, name) for name in SETTINGS]


@pytest.fixture
def library_path(tmp_path):
    """A private copy of the library: a fresh instance with no handlers."""
    path = tmp_path / "xqdochandler.so"
    shutil.copy(REAL_LIBRARY, path)
    return path


@pytest.fixture
def lib(library_path):
    return declare(ctypes.CDLL(str(library_path)))


@pytest.fixture
def ctx():
    return folioscope.folio.internal_context_get().this


@pytest.fixture
def handler(lib, ctx):
    code, handler, _ = enable(lib, ctx)
    assert code == 0 and handler
    return handler


# ---------------------------------------------------------------------------
# Enabling


def test_enable_with_default_locale(lib, ctx):
    code, handler, text = enable(lib, ctx)
    assert (code, text) == (0, None)
    assert handler is not None
    assert lib.xq_doc_handler_count() == 1
    assert lib.xq_doc_handler_context(handler) == ctx
    assert lib.xq_doc_handler_locale(handler) == b"C"
    assert all_settings(lib, handler) == [(0, SETTINGS[n][3]) for n in SETTINGS]

    second = enable(lib, ctx)
    assert second[0] == 0 and second[1] not in (None, handler)
    assert lib.xq_doc_handler_count() == 2


@pytest.mark.parametrize("null", ["context", "handler cell", "errmess cell"])
def test_enable_refuses_null_arguments(lib, ctx, null):
    handler, errmess = ctypes.c_void_p(), ctypes.c_char_p()
    code = lib.xq_doc_handler_enable_no_throw(
        None if null == "context" else ctx, None,
        None if null == "handler cell" else ctypes.byref(handler),
        None if null == "errmess cell" else ctypes.byref(errmess))
    assert code == 1
    assert handler.value is None
    if null != "errmess cell":
        assert errmess.value
    assert lib.xq_doc_handler_count() == 0


LONGEST_LOCALE = b"en_GB." + b"U" * 26
assert len(LONGEST_LOCALE) == 32


@pytest.mark.parametrize("locale", [b"C", b"POSIX", b"en", b"deu", b"en_GB", b"de_DE.UTF-8",
                                    b"en.ISO-8859-1", LONGEST_LOCALE])
def test_enable_accepts_locale(lib, ctx, locale):
    code, handler, text = enable(lib, ctx, locale)
    assert (code, text) == (0, None)
    assert lib.xq_doc_handler_locale(handler) == locale


@pytest.mark.parametrize("locale", [LONGEST_LOCALE + b"U", b"x" * 200, b"", b"e", b"engl", b"EN",
                                    b"en_gb", b"en_Gb", b"en_G", b"en_GBR", b"en.", b"en_GB.", b"C.UTF-8",
                                    b"en_GB.UTF_8", b"en\x01", b"\xffen", b"en_GB.UTF-8\x7f", b"en "])
def test_enable_refuses_locale(lib, ctx, locale):
    code, handler, text = enable(lib, ctx, locale)
    assert code == 2
    assert handler is None
    assert b"locale" in text
    if all(0x20 <= byte <= 0x7E for byte in locale) and len(locale) <= 32:
        assert locale in text
    assert lib.xq_doc_handler_count() == 0


# ---------------------------------------------------------------------------
# Configuring


def test_configure_refuses_null_context_and_errmess(lib, ctx, handler):
    code, text = configure(lib, None, handler, 1, 0)
    assert code == 1 and text
    assert lib.xq_doc_handler_configure_no_throw(ctx, handler, 1, 0, None) == 1
    assert setting(lib, handler, 1) == (0, 1)


def refuse_unknown_handlers(library_path, other_library_path):
    """Runs on its own interpreter: a library that read an unknown handler
    would crash it. Returns what each call gave."""
    import ctypes

    lib = declare(ctypes.CDLL(library_path))
    other = declare(ctypes.CDLL(other_library_path))
    block = ctypes.c_int(0)
    ctx = ctypes.addressof(block)
    _, issued, _ = enable(lib, ctx)
    _, foreign, _ = enable(other, ctx)
    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    libc.free.argtypes = [ctypes.c_void_p]
    freed = libc.malloc(64)
    libc.free(freed)
    seen = []
    for unknown in [None, 1, 0x10, 0xFFF, freed, foreign, issued + 8, 2 ** 64 - 8]:
        code, text = configure(lib, ctx, unknown, 1, 0)
        seen.append({
            "configure": [code, text.decode("latin-1") if text is not None else None],
            "unknown_setting_too": configure(lib, ctx, unknown, 99, 0)[0],
            "setting": setting(lib, unknown, 1)[0],
            "context": lib.xq_doc_handler_context(unknown),
            "locale": lib.xq_doc_handler_locale(unknown),
        })
    return {"seen": seen, "count": lib.xq_doc_handler_count(),
            "issued": all_settings(lib, issued)}


def test_configure_refuses_unknown_handler_without_reading_it(library_path, tmp_path):
    other = tmp_path / "other" / "xqdochandler.so"
    other.parent.mkdir()
    shutil.copy(REAL_LIBRARY, other)
    helpers = "\n".join(textwrap.dedent(inspect.getsource(f)) for f in (
        declare, enable, configure, setting, all_settings, refuse_unknown_handlers))
    out = check_python(
        f"import ctypes, json\nSETTINGS = {SETTINGS!r}\n{helpers}\n"
        f"print(json.dumps(refuse_unknown_handlers({str(library_path)!r}, {str(other)!r})))")
    result = json.loads(out)
    for seen in result["seen"]:
        code, text = seen["configure"]
        assert code == 3 and text
        assert seen["unknown_setting_too"] == 3
        assert seen["setting"] == 3
        assert seen["context"] is None and seen["locale"] is None
    assert result["count"] == 1
    assert result["issued"] == [[0, SETTINGS[n][3]] for n in SETTINGS]


@pytest.mark.parametrize("name", [0, 4, -1, 2 ** 31 - 1, -2 ** 31])
def test_configure_refuses_unknown_setting(lib, ctx, handler, name):
    code, text = configure(lib, ctx, handler, name, 0)
    assert code == 4
    assert f"setting {name}".encode() in text
    assert all_settings(lib, handler) == [(0, SETTINGS[n][3]) for n in SETTINGS]
    assert setting(lib, handler, name)[0] == 4


@pytest.mark.parametrize("name, value", [(1, -1), (1, 2), (2, -1), (2, 4), (3, 0), (3, 65),
                                         (3, -2 ** 31), (1, 2 ** 31 - 1)])
def test_configure_refuses_value_out_of_range(lib, ctx, handler, name, value):
    code, text = configure(lib, ctx, handler, name, value)
    assert code == 5
    label, low, high, initial = SETTINGS[name]
    for part in (f"value {value}", f"{low}..{high}", f"setting {name}", label):
        assert part.encode() in text
    assert setting(lib, handler, name) == (0, initial)


@pytest.mark.parametrize("name, value", [(1, 0), (1, 1), (2, 0), (2, 3), (3, 1), (3, 64), (3, 17)])
def test_configure_stores_value(lib, ctx, handler, name, value):
    # Any thread's context serves, not only the one the handler was enabled on.
    other_block = ctypes.c_int(0)
    other_ctx = ctypes.addressof(other_block)
    for context in (ctx, other_ctx):
        assert configure(lib, context, handler, name, value) == (0, None)
        assert setting(lib, handler, name) == (0, value)
    others = [n for n in SETTINGS if n != name]
    assert [setting(lib, handler, n) for n in others] == [(0, SETTINGS[n][3]) for n in others]


def test_error_text_stays_readable_after_the_call(lib, ctx, handler):
    errmess = ctypes.c_char_p()
    assert lib.xq_doc_handler_configure_no_throw(ctx, handler, 77, 0, ctypes.byref(errmess)) == 4
    address = ctypes.c_void_p.from_buffer(errmess).value
    text = ctypes.string_at(address)
    assert b"77" in text

    def fail_elsewhere():
        for value in range(50):
            configure(lib, ctx, handler, 3, 1000 + value)

    thread = threading.Thread(target=fail_elsewhere)
    thread.start()
    thread.join()
    assert ctypes.string_at(address) == text
    assert ctypes.c_void_p.from_buffer(errmess).value == address


def test_concurrent_enable_and_configure(lib, ctx, handler):
    threads_count, rounds = 16, 200
    errors = []
    barrier = threading.Barrier(threads_count)
    shared = handler

    def work(index):
        try:
            thread_ctx = folioscope.folio.internal_context_get().this
            barrier.wait()
            for round_ in range(rounds):
                code, own, text = enable(lib, thread_ctx)
                assert (code, text) == (0, None)
                value = (index + round_) % 64 + 1
                assert configure(lib, thread_ctx, own, 3, value) == (0, None)
                assert setting(lib, own, 3) == (0, value)
                assert lib.xq_doc_handler_context(own) == thread_ctx
                assert configure(lib, thread_ctx, shared, 2, round_ % 4) == (0, None)
                code, text = configure(lib, thread_ctx, own, 1000 + index, 0)
                assert code == 4 and f"setting {1000 + index}".encode() in text
        except BaseException as error:  # collected for the assertion below
            errors.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert lib.xq_doc_handler_count() == 1 + threads_count * rounds
    assert setting(lib, shared, 2)[1] in range(4)
    assert lib.xq_doc_handler_context(shared) == ctx


# ---------------------------------------------------------------------------
# Through plume: undeclared types, as the module calls the library


@pytest.fixture
def through_plume(module, library_path):
    """plume's library global holding the private copy, loaded the way the
    set-up operation loads it (no types declared on that object)."""
    module.g_xqdochandler = ctypes.cdll.LoadLibrary(str(library_path))
    return module


def test_plume_enable_reaches_library(through_plume, lib):
    handler = through_plume._xq_doc_handler_enable(None)
    assert lib.xq_doc_handler_context(handler) == through_plume._get_ctx().value
    assert lib.xq_doc_handler_locale(handler) == b"C"
    handler = through_plume._xq_doc_handler_enable(locale=b"de_DE.UTF-8")
    assert lib.xq_doc_handler_locale(handler) == b"de_DE.UTF-8"
    assert lib.xq_doc_handler_count() == 2


def test_plume_enable_reports_library_failure(through_plume, lib, ctx):
    code, _, text = enable(lib, ctx, b"EN")
    with pytest.raises(Exception) as failed:
        through_plume._xq_doc_handler_enable(b"EN")
    assert type(failed.value) is Exception
    assert failed.value.args == (f"_xq_doc_handler_enable_no_throw() failed: e={code!r} "
                                 f"errmess.value={text!r}",)
    assert lib.xq_doc_handler_count() == 0


def test_plume_configure_reaches_library(through_plume, lib):
    handler = through_plume._xq_doc_handler_enable(None)
    assert through_plume._xq_doc_handler_configure(handler, 3, 33) is None
    assert through_plume._xq_doc_handler_configure(value=2, name=2, handler=handler) is None
    assert [setting(lib, handler, n) for n in (2, 3)] == [(0, 2), (0, 33)]


@pytest.mark.parametrize("handler_kind, name, value", [
    ("issued", 9, 0), ("issued", 1, 5), ("none", 1, 0), ("small int", 1, 0)])
def test_plume_configure_reports_library_failure(through_plume, lib, ctx, handler_kind, name, value):
    """A None handler goes through to the library as a null pointer, which the
    library refuses like any handler it did not issue."""
    handler = {"issued": lambda: through_plume._xq_doc_handler_enable(None),
               "none": lambda: None,
               "small int": lambda: ctypes.c_void_p(0x10)}[handler_kind]()
    code, text = configure(lib, ctx, handler, name, value)
    assert code != 0
    with pytest.raises(Exception) as failed:
        through_plume._xq_doc_handler_configure(handler, name, value)
    assert type(failed.value) is Exception
    assert failed.value.args == (f"xq_doc_handler_configure() failed: e={code!r} {text}",)
