"""The two library wrappers, `_xq_doc_handler_enable(locale)` and
`_xq_doc_handler_configure(handler, name, value)`: their messages, results,
what reaches the library, the order of their failures, and bad input against
the real library."""
import ast
import ctypes
import json
import shutil
import threading

import pytest

from conftest import FAKELIB_DIR, REAL_LIBRARY, STANDIN_DIR, make_fake, place_plume, run_python

ENABLE_SYMBOL = "xq_doc_handler_enable_no_throw"
CONFIGURE_SYMBOL = "xq_doc_handler_configure_no_throw"
ENABLE_HEAD = "_xq_doc_handler_enable_no_throw() failed: e="
CONFIGURE_HEAD = "xq_doc_handler_configure() failed: e="


def enable_message(code, text):
    return ENABLE_HEAD + repr(code) + " errmess.value=" + repr(text)


def configure_message(code, text):
    return CONFIGURE_HEAD + format(repr(code), "") + " " + format(text, "")


def raised_by(function, *args, **kwargs):
    with pytest.raises(BaseException) as info:
        function(*args, **kwargs)
    return info.value


def same_error(actual, expected):
    assert type(actual) is type(expected)
    assert actual.args == expected.args


def name_error_for(name):
    return raised_by(eval, name, {})


@pytest.fixture
def ctx_calls(module):
    """Replaces the module's `_get_ctx` by a recorder around the real one."""
    calls = []
    real = module._get_ctx

    def recorder():
        calls.append(threading.get_ident())
        return real()

    module._get_ctx = recorder
    return calls


@pytest.fixture
def failing_ctx(module):
    """A `_get_ctx` that raises; returns the exception it raises."""
    error = LookupError("no context here")

    def broken():
        raise error

    module._get_ctx = broken
    return error


# ---------------------------------------------------------------------------
# Messages and results


TEXTS = [None, b"abc", b"it's \x7f\""]


@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("code", [1, -1])
def test_enable_failure_message(module, loaded_fake, code, text):
    loaded_fake.answer_enable(code, text, handler=0x1234)
    error = raised_by(module._xq_doc_handler_enable, None)
    assert type(error) is Exception
    assert error.args == (enable_message(code, text),)


@pytest.mark.parametrize("text", TEXTS)
@pytest.mark.parametrize("code", [3, -2])
def test_configure_failure_message(module, loaded_fake, code, text):
    loaded_fake.answer_configure(code, text)
    error = raised_by(module._xq_doc_handler_configure, ctypes.c_void_p(0x10), 1, 0)
    assert type(error) is Exception
    assert error.args == (configure_message(code, text),)


def test_enable_success_returns_new_pointer_with_written_address(module, loaded_fake):
    loaded_fake.answer_enable(0, b"ignored on success", handler=0x7F0012345678)
    handler = module._xq_doc_handler_enable(None)
    assert type(handler) is ctypes.c_void_p
    assert handler.value == 0x7F0012345678
    # A separate object, not the cell the library wrote into.
    assert ctypes.addressof(handler) != loaded_fake.record.enable_handler_cell
    assert module._xq_doc_handler_enable(None) is not handler


def test_enable_success_with_null_cell_returns_empty_pointer(module, loaded_fake):
    loaded_fake.answer_enable(0, None, handler=None)
    handler = module._xq_doc_handler_enable(None)
    assert type(handler) is ctypes.c_void_p
    assert handler.value is None


@pytest.mark.parametrize("text", [None, b"ignored on success"])
def test_configure_success_returns_none(module, loaded_fake, text):
    loaded_fake.answer_configure(0, text)
    assert module._xq_doc_handler_configure(ctypes.c_void_p(0x10), 1, 0) is None
    assert loaded_fake.record.configure_calls == 1


# ---------------------------------------------------------------------------
# Failures before the library is called


WRAPPERS = {
    "enable": (ENABLE_SYMBOL, "_xq_doc_handler_enable", (None,)),
    "configure": (CONFIGURE_SYMBOL, "_xq_doc_handler_configure", (ctypes.c_void_p(0x10), 1, 0)),
}


@pytest.mark.parametrize("wrapper", WRAPPERS)
def test_no_library_loaded_raises_before_context(module, ctx_calls, wrapper):
    symbol, function, args = WRAPPERS[wrapper]
    module.g_xqdochandler = None
    error = raised_by(getattr(module, function), *args)
    same_error(error, raised_by(getattr, None, symbol))
    assert ctx_calls == []


@pytest.mark.parametrize("wrapper, variant", [
    ("enable", "fake_without_enable"),
    ("configure", "fake_without_configure"),
])
def test_library_without_function(module, tmp_path, ctx_calls, wrapper, variant):
    symbol, function, args = WRAPPERS[wrapper]
    partial = make_fake(tmp_path / "partial", variant)
    module.g_xqdochandler = partial.lib
    error = raised_by(getattr(module, function), *args)
    same_error(error, raised_by(getattr, partial.lib, symbol))
    assert ctx_calls == []
    assert partial.record.enable_calls == partial.record.configure_calls == 0


@pytest.mark.parametrize("wrapper", WRAPPERS)
@pytest.mark.parametrize("deleted", ["g_xqdochandler", "_get_ctx"])
def test_deleted_global_raises_name_error(module, loaded_fake, wrapper, deleted):
    _, function, args = WRAPPERS[wrapper]
    delattr(module, deleted)
    error = raised_by(getattr(module, function), *args)
    same_error(error, name_error_for(deleted))
    assert loaded_fake.record.enable_calls == loaded_fake.record.configure_calls == 0


# A failing `_get_ctx` shows before ctypes looks at the arguments.
BAD_ARGUMENT_CALLS = [
    ("_xq_doc_handler_enable", (object(),)),
    ("_xq_doc_handler_configure", (object(), 1, 0)),
    ("_xq_doc_handler_configure", (ctypes.c_void_p(0x10), object(), 0)),
    ("_xq_doc_handler_configure", (ctypes.c_void_p(0x10), 1, 2**64)),
]


@pytest.mark.parametrize("function, args", BAD_ARGUMENT_CALLS)
def test_failing_context_comes_before_argument_conversion(module, loaded_fake, failing_ctx,
                                                         function, args):
    assert raised_by(getattr(module, function), *args) is failing_ctx
    assert loaded_fake.record.enable_calls == loaded_fake.record.configure_calls == 0


def direct_call(lib, function, context, args):
    """Calls the library function the way the wrapper does, with `args` in
    place of the wrapper's arguments."""
    if function == "_xq_doc_handler_enable":
        return getattr(lib, ENABLE_SYMBOL)(
            context, *args, ctypes.byref(ctypes.c_void_p()), ctypes.byref(ctypes.c_char_p()))
    return getattr(lib, CONFIGURE_SYMBOL)(context, *args, ctypes.byref(ctypes.c_char_p()))


@pytest.mark.parametrize("function, args", BAD_ARGUMENT_CALLS)
def test_bad_argument_gives_ctypes_error_unchanged(module, loaded_fake, function, args):
    error = raised_by(getattr(module, function), *args)
    expected = raised_by(direct_call, loaded_fake.lib, function, module._get_ctx(), args)
    assert isinstance(expected, ctypes.ArgumentError)
    same_error(error, expected)
    assert loaded_fake.record.enable_calls == loaded_fake.record.configure_calls == 0


# ---------------------------------------------------------------------------
# What reaches the library


def test_enable_passes_context_locale_and_fresh_null_cells(module, loaded_fake):
    record = loaded_fake.record
    # The first call leaves a handler and a text in its cells ...
    loaded_fake.answer_enable(1, b"first", handler=0x5000)
    raised_by(module._xq_doc_handler_enable, None)
    assert record.enable_context == module._get_ctx().value
    assert record.enable_locale is None
    # ... which the next call does not see: its cells are new and null.
    loaded_fake.answer_enable(0, None, handler=0x6000)
    locale = b"en_GB.UTF-8"
    module._xq_doc_handler_enable(locale)
    assert record.enable_calls == 2
    assert record.enable_context == module._get_ctx().value
    assert record.enable_locale_text == locale
    assert record.enable_locale == ctypes.cast(ctypes.c_char_p(locale), ctypes.c_void_p).value
    assert record.enable_handler_cell_on_entry is None
    assert record.enable_errmess_cell_on_entry is None
    assert None not in (record.enable_handler_cell, record.enable_errmess_cell)
    assert record.enable_handler_cell != record.enable_errmess_cell


@pytest.mark.parametrize("number", [0, -5, 2**31 - 1, -2**31, 2**32 + 7])
def test_configure_passes_arguments_as_32_bit_ints(module, loaded_fake, number):
    record = loaded_fake.record
    loaded_fake.answer_configure(2, b"first")
    raised_by(module._xq_doc_handler_configure, None, 1, 1)
    loaded_fake.answer_configure(0, None)
    module._xq_doc_handler_configure(ctypes.c_void_p(0x7F00DEADBEE0), number, -number)
    assert record.configure_calls == 2
    assert record.configure_context == module._get_ctx().value
    assert record.configure_handler == 0x7F00DEADBEE0
    assert record.configure_name == ctypes.c_int(number).value
    assert record.configure_value == ctypes.c_int(-number).value
    assert record.configure_errmess_cell is not None
    assert record.configure_errmess_cell_on_entry is None


def test_configure_none_handler_goes_as_null(module, loaded_fake):
    module._xq_doc_handler_configure(None, 1, 0)
    assert loaded_fake.record.configure_calls == 1
    assert loaded_fake.record.configure_handler is None


def test_context_is_the_calling_threads(module, loaded_fake):
    main_ctx = module._get_ctx().value
    seen = {}

    def worker():
        seen["ctx"] = module._get_ctx().value
        module._xq_doc_handler_enable(None)
        seen["enable"] = loaded_fake.record.enable_context
        module._xq_doc_handler_configure(None, 1, 0)
        seen["configure"] = loaded_fake.record.configure_context

    thread = threading.Thread(target=worker)
    thread.start()
    thread.join()
    assert seen["enable"] == seen["configure"] == seen["ctx"]
    module._xq_doc_handler_enable(None)
    module._xq_doc_handler_configure(None, 1, 0)
    assert main_ctx != seen["ctx"]
    assert loaded_fake.record.enable_context == loaded_fake.record.configure_context == main_ctx


@pytest.mark.parametrize("kwargs", [
    {"handler": ctypes.c_void_p(0x4440), "name": 2, "value": 3},
    {"value": 3, "handler": ctypes.c_void_p(0x4440), "name": 2},
])
def test_configure_keywords_behave_like_positions(module, loaded_fake, kwargs):
    record = loaded_fake.record
    loaded_fake.answer_configure(4, b"kw")
    keyword_error = raised_by(module._xq_doc_handler_configure, **kwargs)
    keyword_seen = (record.configure_handler, record.configure_name, record.configure_value)
    positional_error = raised_by(module._xq_doc_handler_configure, ctypes.c_void_p(0x4440), 2, 3)
    assert keyword_seen == (record.configure_handler, record.configure_name,
                            record.configure_value) == (0x4440, 2, 3)
    same_error(keyword_error, positional_error)


def test_enable_keyword_behaves_like_position(module, loaded_fake):
    record = loaded_fake.record
    loaded_fake.answer_enable(0, None, handler=0x8880)
    by_keyword = module._xq_doc_handler_enable(locale=b"fr")
    assert record.enable_locale_text == b"fr"
    record.enable_locale_text = b""
    by_position = module._xq_doc_handler_enable(b"fr")
    assert record.enable_locale_text == b"fr"
    assert by_keyword.value == by_position.value == 0x8880


# ---------------------------------------------------------------------------
# Raising, and names looked up at every call


@pytest.mark.parametrize("wrapper", WRAPPERS)
def test_failure_inside_handler_chains_context(module, loaded_fake, wrapper):
    _, function, args = WRAPPERS[wrapper]
    loaded_fake.answer_enable(2, None)
    loaded_fake.answer_configure(2, None)
    handled = KeyError("handled")
    try:
        raise handled
    except KeyError:
        error = raised_by(getattr(module, function), *args)
    assert type(error) is Exception
    assert error.__context__ is handled
    assert error.__cause__ is None
    assert error.__suppress_context__ is False


@pytest.mark.parametrize("wrapper", WRAPPERS)
def test_rebinding_library_between_calls(module, tmp_path, wrapper):
    _, function, args = WRAPPERS[wrapper]
    first = make_fake(tmp_path / "first")
    second = make_fake(tmp_path / "second")
    module.g_xqdochandler = first.lib
    getattr(module, function)(*args)
    module.g_xqdochandler = second.lib
    getattr(module, function)(*args)
    calls = lambda fake: fake.record.enable_calls + fake.record.configure_calls
    assert (calls(first), calls(second)) == (1, 1)


@pytest.mark.parametrize("wrapper", WRAPPERS)
def test_rebinding_get_ctx_between_calls(module, loaded_fake, wrapper):
    _, function, args = WRAPPERS[wrapper]
    field = "enable_context" if wrapper == "enable" else "configure_context"
    for address in (0x1000, 0x2000):
        module._get_ctx = lambda address=address: ctypes.c_void_p(address)
        getattr(module, function)(*args)
        assert getattr(loaded_fake.record, field) == address


# ---------------------------------------------------------------------------
# Bytes-warning option, in fresh interpreters

BYTES_WARNING_SCRIPT = """
import ctypes, json, sys, warnings
import plume

lib = ctypes.CDLL({library!r})
lib.fake_set_enable.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
lib.fake_set_configure.argtypes = [ctypes.c_int, ctypes.c_char_p]
plume.g_xqdochandler = lib

def model_enable(code, text):
    return Exception({enable_head!r} + repr(code) + " errmess.value=" + repr(text))

def model_configure(code, text):
    return Exception({configure_head!r} + format(repr(code), "") + " " + format(text, ""))

def outcome(run):
    with warnings.catch_warnings(record=True) as caught:
        if sys.flags.bytes_warning == 1:
            warnings.simplefilter("always")
        try:
            result = run()
        except BaseException as error:
            shown = [type(error).__name__, list(error.args)]
        else:
            shown = ["returned", repr(result)]
    return shown + [[[w.category.__name__, str(w.message)] for w in caught]]

def model_outcome(run):
    def raise_model():
        raise run()
    return outcome(raise_model)

results = {{}}
for wrapper, code, text in [("configure", 3, b"abc"), ("configure", 3, None),
                            ("configure", 0, b"abc"), ("enable", 1, b"abc"),
                            ("enable", 0, b"abc")]:
    key = f"{{wrapper}} {{code}} {{text!r}}"
    if wrapper == "configure":
        lib.fake_set_configure(code, text)
        actual = outcome(lambda: plume._xq_doc_handler_configure(None, 1, 0))
        model = model_outcome(lambda: model_configure(code, text)) if code else None
    else:
        lib.fake_set_enable(code, text, 0x1230, 0)
        actual = outcome(lambda: plume._xq_doc_handler_enable(None))
        model = model_outcome(lambda: model_enable(code, text)) if code else None
    results[key] = {{"actual": actual, "model": model}}
print(json.dumps(results))
"""


@pytest.mark.parametrize("flag", ["-b", "-bb"])
def test_bytes_warning_option(tmp_path, flag):
    site = place_plume(tmp_path / "site")
    library = site / "fake_xqdochandler.so"
    shutil.copy(FAKELIB_DIR / "fake_xqdochandler.so", library)
    script = BYTES_WARNING_SCRIPT.format(library=str(library), enable_head=ENABLE_HEAD,
                                         configure_head=CONFIGURE_HEAD)
    done = run_python(script, path=[site, STANDIN_DIR], flags=[flag])
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    results = json.loads(done.stdout)

    for key, seen in results.items():
        if seen["model"] is not None:
            assert seen["actual"] == seen["model"], key

    configure_text = results["configure 3 b'abc'"]["actual"]
    if flag == "-b":
        assert configure_text[0] == "Exception"
        assert [category for category, _ in configure_text[2]] == ["BytesWarning"]
    else:
        assert configure_text[0] == "BytesWarning"
        assert configure_text[2] == []
    # No bytes to show, a success, or a repr: no warning.
    assert results["configure 3 None"]["actual"][0] == "Exception"
    assert results["configure 0 b'abc'"]["actual"] == ["returned", "None", []]
    assert results["enable 1 b'abc'"]["actual"][0] == "Exception"
    assert results["enable 1 b'abc'"]["actual"][2] == []
    assert results["enable 0 b'abc'"]["actual"][0] == "returned"
    assert results["enable 0 b'abc'"]["actual"][2] == []
    assert all(not seen["actual"][2] for key, seen in results.items()
               if key != "configure 3 b'abc'")


# ---------------------------------------------------------------------------
# Bad input against the real library, one fresh interpreter per group
#
# Outcomes: "ok"; an int, the result code the library answers with; or
# "ArgumentError", ctypes' own conversion error (compared with the error of a
# direct call to the library function with the same arguments). Plain ints go
# as 32-bit ints, so for `name` and `value` only the low 32 bits count; a str
# or bytes goes as its buffer's address, which as a setting number or value
# is unknown or out of range. Floats (passed in floating-point registers) and
# plain ints or ctypes values as `locale` (addresses) are left out by design.

BAD_INPUT = {
    # configure(handler, 1, 0): shared_cache 0..1
    "handler": [
        ("int", "12345", 3),
        ("negative int", "-8", 3),
        ("int beyond 32 bits", "2**40 + 16", 3),
        ("int beyond 64 bits", "2**64", "ArgumentError"),
        ("None", "None", 3),
        ("str", "'handler'", 3),
        ("bytes", "b'handler'", 3),
        ("object", "object()", "ArgumentError"),
        ("c_void_p issued", "issued", "ok"),
        ("c_void_p not issued", "ctypes.c_void_p(0x1000)", 3),
        ("c_void_p null", "ctypes.c_void_p()", 3),
        ("c_int", "ctypes.c_int(7)", 3),
    ],
    # configure(issued, name, 0)
    "name": [
        ("int", "2", "ok"),
        ("negative int", "-1", 4),
        ("int beyond 32 bits", "2**32 + 2", "ok"),
        ("int beyond 64 bits", "2**64 + 2", "ArgumentError"),
        ("negative int beyond 64 bits", "-2**63 - 1", "ArgumentError"),
        ("None", "None", 4),
        ("str", "'1'", 4),
        ("bytes", "b'1'", 4),
        ("object", "object()", "ArgumentError"),
        ("c_void_p", "ctypes.c_void_p(2)", "ok"),
        ("c_int", "ctypes.c_int(9)", 4),
    ],
    # configure(issued, 3, value): max_threads 1..64
    "value": [
        ("int", "8", "ok"),
        ("negative int", "-1", 5),
        ("int beyond 32 bits", "2**32 + 8", "ok"),
        ("int beyond 64 bits", "2**64 + 8", "ArgumentError"),
        ("None", "None", 5),
        ("str", "'8'", 5),
        ("bytes", "b'8'", 5),
        ("object", "object()", "ArgumentError"),
        ("c_void_p", "ctypes.c_void_p(16)", "ok"),
        ("c_int", "ctypes.c_int(65)", 5),
    ],
    # enable(locale)
    "locale": [
        ("None", "None", "ok"),
        ("str", "'en_GB'", 2),  # a wide string: the library sees "e"
        ("bytes", "b'en_GB'", "ok"),
        ("bytes unsupported", "b'english'", 2),
        ("bytes too long", "b'en_GB.' + b'x' * 40", 2),
        ("object", "object()", "ArgumentError"),
    ],
}

BAD_INPUT_SCRIPT = """
import ctypes, json
import plume

GROUP = {group!r}
CASES = {cases!r}
lib = ctypes.CDLL({library!r})
plume.g_xqdochandler = lib
issued = plume._xq_doc_handler_enable(None)
assert issued.value

def calls(arg):
    if GROUP == "locale":
        return (plume._xq_doc_handler_enable, (arg,),
                lambda: lib.xq_doc_handler_enable_no_throw(
                    plume._get_ctx(), arg, ctypes.byref(ctypes.c_void_p()),
                    ctypes.byref(ctypes.c_char_p())))
    args = {{"handler": (arg, 1, 0), "name": (issued, arg, 0), "value": (issued, 3, arg)}}[GROUP]
    return (plume._xq_doc_handler_configure, args,
            lambda: lib.xq_doc_handler_configure_no_throw(
                plume._get_ctx(), *args, ctypes.byref(ctypes.c_char_p())))

def outcome(run):
    try:
        result = run()
    except Exception as error:
        return [type(error).__module__, type(error).__name__, list(map(str, error.args))]
    return ["returned", type(result).__name__, getattr(result, "value", result)]

results = {{}}
for label, source, expected in CASES:
    arg = eval(source, {{"ctypes": ctypes, "issued": issued}})
    wrapper, args, direct = calls(arg)
    entry = results[label] = {{"actual": outcome(lambda: wrapper(*args))}}
    if expected == "ArgumentError":
        entry["direct"] = outcome(direct)
print(json.dumps(results))
"""


@pytest.mark.parametrize("group", BAD_INPUT)
def test_bad_input_against_real_library(tmp_path, group):
    site = place_plume(tmp_path / "site")
    library = tmp_path / "real" / "xqdochandler.so"
    library.parent.mkdir()
    shutil.copy(REAL_LIBRARY, library)
    script = BAD_INPUT_SCRIPT.format(group=group, cases=BAD_INPUT[group], library=str(library))
    done = run_python(script, path=[site, STANDIN_DIR])
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    results = json.loads(done.stdout)
    head = ENABLE_HEAD if group == "locale" else CONFIGURE_HEAD
    separator = " errmess.value=" if group == "locale" else " "

    for label, _, expected in BAD_INPUT[group]:
        actual = results[label]["actual"]
        if expected == "ok":
            if group == "locale":
                assert actual[:2] == ["returned", "c_void_p"] and actual[2], label
            else:
                assert actual == ["returned", "NoneType", None], label
        elif expected == "ArgumentError":
            assert actual[:2] == ["ctypes", "ArgumentError"], label
            assert actual == results[label]["direct"], label
        else:
            assert actual[:2] == ["builtins", "Exception"], label
            assert len(actual[2]) == 1, label
            start = f"{head}{expected}{separator}"
            message = actual[2][0]
            assert message.startswith(start), (label, message)
            assert type(ast.literal_eval(message[len(start):])) is bytes, (label, message)
