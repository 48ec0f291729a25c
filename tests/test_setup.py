"""setup_doc_handler: loading the library beside the module file, enabling
one handler, configuring it at every call, and the states a failure leaves."""
import ctypes
import json
import os
import pathlib
import textwrap
import threading
import time
import types

import pytest

from conftest import FAKELIB_DIR, REAL_LIBRARY, STANDIN_DIR, check_python, make_fake, place_plume

HANDLER = 0x5EED0
OTHER_HANDLER = 0x5EED8


def beside(fake, name="plume.cpython-310-x86_64-linux-gnu.so"):
    """A (nonexistent) module file in the directory that holds `fake`."""
    return str(fake.path.parent / name)


def name_error_text(name):
    """The interpreter's own message for an undefined global `name`."""
    try:
        eval(name, {"__builtins__": {}})
    except NameError as error:
        return str(error)
    raise AssertionError(f"{name} resolved")


@pytest.fixture
def loads(monkeypatch):
    """Every call of ctypes.cdll.LoadLibrary, as (args, kwargs); loads go on."""
    seen = []
    original = ctypes.cdll.LoadLibrary

    def load(*args, **kwargs):
        seen.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(ctypes.cdll, "LoadLibrary", load)
    return seen


@pytest.fixture
def wrapper_calls(module):
    """Every call that reaches the module's enable and configure wrappers, as
    (wrapper, args, kwargs); the wrappers still run."""
    seen = []
    enable, configure = module._xq_doc_handler_enable, module._xq_doc_handler_configure

    def recording_enable(*args, **kwargs):
        seen.append(("enable", args, kwargs))
        return enable(*args, **kwargs)

    def recording_configure(*args, **kwargs):
        seen.append(("configure", args, kwargs))
        return configure(*args, **kwargs)

    module._xq_doc_handler_enable = recording_enable
    module._xq_doc_handler_configure = recording_configure
    return seen


def counts(fake):
    return fake.record.enable_calls, fake.record.configure_calls


def in_thread(function, timeout=10):
    """Runs `function` on a new thread; returns its result or re-raises."""
    outcome = {}

    def run():
        try:
            outcome["result"] = function()
        except BaseException as error:  # handed back to the caller
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), "call did not finish"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


# ---------------------------------------------------------------------------
# Main road


def test_main_road_with_real_library(tmp_path):
    site = place_plume(tmp_path / "site", library=REAL_LIBRARY)
    out = check_python(
        """
        import ctypes, json, threading
        import plume

        seen = {}
        seen["first"] = repr(plume.setup_doc_handler())
        lib, handler = plume.g_xqdochandler, plume.g_handler
        seen["lib_type"] = type(lib).__name__
        seen["lib_name"] = lib._name
        seen["handler_type"] = type(handler).__name__

        inspect = ctypes.CDLL(lib._name)
        inspect.xq_doc_handler_count.restype = ctypes.c_int
        inspect.xq_doc_handler_context.argtypes = [ctypes.c_void_p]
        inspect.xq_doc_handler_context.restype = ctypes.c_void_p
        inspect.xq_doc_handler_setting.argtypes = [ctypes.c_void_p, ctypes.c_int,
                                                    ctypes.POINTER(ctypes.c_int)]
        inspect.xq_doc_handler_setting.restype = ctypes.c_int
        inspect.xq_doc_handler_configure_no_throw.argtypes = [
            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
            ctypes.POINTER(ctypes.c_char_p)]

        def setting_1():
            value = ctypes.c_int(-1)
            code = inspect.xq_doc_handler_setting(handler, 1, ctypes.byref(value))
            return [code, value.value]

        def turn_setting_1_on():
            errmess = ctypes.c_char_p()
            assert inspect.xq_doc_handler_configure_no_throw(
                plume._get_ctx(), handler, 1, 1, ctypes.byref(errmess)) == 0

        seen["count_1"] = inspect.xq_doc_handler_count()
        seen["context"] = inspect.xq_doc_handler_context(handler)
        seen["main_ctx"] = plume._get_ctx().value
        seen["setting_1"] = setting_1()

        turn_setting_1_on()
        seen["second"] = repr(plume.setup_doc_handler())
        seen["setting_2"] = setting_1()
        seen["count_2"] = inspect.xq_doc_handler_count()

        turn_setting_1_on()
        results = []
        thread = threading.Thread(target=lambda: results.append(plume.setup_doc_handler()))
        thread.start()
        thread.join()
        seen["thread"] = repr(results)
        seen["setting_3"] = setting_1()
        seen["count_3"] = inspect.xq_doc_handler_count()
        seen["kept"] = plume.g_xqdochandler is lib and plume.g_handler is handler
        print(json.dumps(seen))
        """,
        path=[site, STANDIN_DIR],
    )
    seen = json.loads(out)
    assert seen["first"] == "None"
    assert seen["lib_type"] == "CDLL"
    assert seen["lib_name"] == os.path.join(str(site), "xqdochandler.so")
    assert seen["handler_type"] == "c_void_p"
    assert seen["count_1"] == 1
    assert seen["context"] == seen["main_ctx"] is not None
    assert seen["setting_1"] == [0, 0]
    # Later calls, on this thread or another, only send the setting again.
    assert seen["second"] == "None"
    assert seen["setting_2"] == [0, 0]
    assert seen["count_2"] == 1
    assert seen["thread"] == "[None]"
    assert seen["setting_3"] == [0, 0]
    assert seen["count_3"] == 1
    assert seen["kept"] is True


def test_main_road_with_fake(module, fake, loads, wrapper_calls):
    module.__file__ = beside(fake)
    fake.answer_enable(handler=HANDLER)

    assert module.setup_doc_handler() is None
    assert loads == [((str(fake.path),), {})]
    library, handler = module.g_xqdochandler, module.g_handler
    assert isinstance(library, ctypes.CDLL) and library._name == str(fake.path)
    assert isinstance(handler, ctypes.c_void_p) and handler.value == HANDLER
    assert wrapper_calls == [("enable", (), {"locale": None}), ("configure", (handler, 1, 0), {})]
    record = fake.record
    assert counts(fake) == (1, 1)
    assert record.enable_locale is None
    assert record.enable_context == module._get_ctx().value
    assert (record.configure_handler, record.configure_name, record.configure_value) == (HANDLER, 1, 0)

    assert module.setup_doc_handler() is None
    assert counts(fake) == (1, 2)
    assert wrapper_calls[2:] == [("configure", (handler, 1, 0), {})]

    # Another thread sends the setting to the same handler with its own context.
    other_ctx = in_thread(lambda: (module.setup_doc_handler(), module._get_ctx().value)[1])
    assert counts(fake) == (1, 3)
    assert record.configure_context == other_ctx != record.enable_context
    assert record.configure_handler == HANDLER
    assert len(loads) == 1
    assert module.g_xqdochandler is library and module.g_handler is handler


# ---------------------------------------------------------------------------
# Failures and the state they leave


def test_missing_library_raises_loader_error_then_next_call_loads(module, tmp_path, loads):
    directory = tmp_path / "empty"
    directory.mkdir()
    module.__file__ = str(directory / "plume.so")
    expected_path = str(directory / "xqdochandler.so")
    with pytest.raises(OSError) as direct:
        ctypes.cdll.LoadLibrary(expected_path)
    del loads[:]

    with pytest.raises(OSError) as failed:
        module.setup_doc_handler()
    assert type(failed.value) is type(direct.value)
    assert str(failed.value) == str(direct.value)
    assert module.g_xqdochandler is None and module.g_handler is None

    fake = make_fake(directory)
    fake.answer_enable(handler=HANDLER)
    assert module.setup_doc_handler() is None
    assert loads == [((expected_path,), {})] * 2
    assert counts(fake) == (1, 1)
    assert module.g_handler.value == HANDLER


def test_configure_failure_keeps_library_and_handler(module, fake, loads, wrapper_calls):
    module.__file__ = beside(fake)
    fake.answer_enable(handler=HANDLER)
    fake.answer_configure(7, b"refused")

    with pytest.raises(Exception) as failed:
        module.setup_doc_handler()
    assert type(failed.value) is Exception
    assert failed.value.args == ("xq_doc_handler_configure() failed: e=7 b'refused'",)
    library, handler = module.g_xqdochandler, module.g_handler
    assert library._name == str(fake.path) and handler.value == HANDLER
    assert counts(fake) == (1, 1)

    with pytest.raises(Exception):
        module.setup_doc_handler()
    fake.answer_configure(0)
    assert module.setup_doc_handler() is None
    assert counts(fake) == (1, 3)
    assert len(loads) == 1
    assert [call[0] for call in wrapper_calls] == ["enable"] + ["configure"] * 3
    assert module.g_xqdochandler is library and module.g_handler is handler


def failing_result_code(module, fake):
    fake.answer_enable(code=9, text=b"no handler")
    return Exception, ("_xq_doc_handler_enable_no_throw() failed: e=9 errmess.value=b'no handler'",)


def failing_context(module, fake):
    original = module._get_ctx

    def get_ctx():
        module._get_ctx = original
        raise LookupError("no context")

    module._get_ctx = get_ctx
    return LookupError, ("no context",)


@pytest.mark.parametrize("fail", [failing_result_code, failing_context])
def test_failed_enable_then_next_call_enables_without_loading(module, fake, loads, wrapper_calls, fail):
    module.__file__ = beside(fake)
    error_type, error_args = fail(module, fake)

    with pytest.raises(error_type) as failed:
        module.setup_doc_handler()
    assert type(failed.value) is error_type and failed.value.args == error_args
    library = module.g_xqdochandler
    assert isinstance(library, ctypes.CDLL) and library._name == str(fake.path)
    assert module.g_handler is None
    assert fake.record.configure_calls == 0  # no None handler is ever sent

    fake.answer_enable(handler=HANDLER)
    assert module.setup_doc_handler() is None
    assert len(loads) == 1
    assert module.g_xqdochandler is library
    assert module.g_handler.value == HANDLER
    assert fake.record.configure_handler == HANDLER
    assert [call[:2] for call in wrapper_calls] == [
        ("enable", ()), ("enable", ()), ("configure", (module.g_handler, 1, 0))]
    assert wrapper_calls[1][2] == {"locale": None}

    assert module.setup_doc_handler() is None
    assert counts(fake)[1] == 2
    assert [call[0] for call in wrapper_calls[3:]] == ["configure"]


def test_enable_failing_twice_loads_once_and_never_configures(module, fake, loads):
    module.__file__ = beside(fake)
    fake.answer_enable(code=-3)
    for _ in range(2):
        with pytest.raises(Exception, match=r"e=-3 errmess.value=None$"):
            module.setup_doc_handler()
    assert counts(fake) == (2, 0)
    assert len(loads) == 1
    assert module.g_handler is None


@pytest.mark.parametrize("falsy", [None, False])
def test_falsy_library_global_makes_next_call_load_and_enable_anew(module, fake, loads, falsy):
    module.__file__ = beside(fake)
    fake.answer_enable(handler=HANDLER)
    module.setup_doc_handler()
    first_handler = module.g_handler

    module.g_xqdochandler = falsy
    fake.answer_enable(handler=OTHER_HANDLER)
    assert module.setup_doc_handler() is None
    assert len(loads) == 2
    assert module.g_xqdochandler._name == str(fake.path)
    assert module.g_handler is not first_handler and module.g_handler.value == OTHER_HANDLER
    assert counts(fake) == (2, 2)
    assert fake.record.configure_handler == OTHER_HANDLER


class CountedTruth:
    """A library stand-in that counts how often its truth is taken."""

    def __init__(self, library, truth):
        self.library, self.truth, self.tests = library, truth, 0

    def __bool__(self):
        self.tests += 1
        return self.truth

    def __getattr__(self, name):
        return getattr(self.library, name)


@pytest.mark.parametrize("truth, handler", [(False, None), (True, None), (True, "kept")])
def test_library_truth_is_taken_once_per_call(module, fake, truth, handler):
    module.__file__ = beside(fake)
    fake.answer_enable(handler=HANDLER)
    counted = CountedTruth(fake.lib, truth)
    module.g_xqdochandler = counted
    if handler == "kept":
        module.g_handler = ctypes.c_void_p(HANDLER)
    module.setup_doc_handler()
    assert counted.tests == 1


class Raised(Exception):
    pass


class RaisingTruth:
    def __bool__(self):
        raise Raised("truth")


class RaisingFormat:
    def __format__(self, format_spec):
        raise Raised("format")


class RaisingEquality:
    def __eq__(self, other):
        raise Raised("equality")


def raising_system():
    raise Raised("system")


@pytest.mark.parametrize("name, value", [
    ("g_xqdochandler", RaisingTruth()),
    ("__file__", RaisingFormat()),
    ("platform", types.SimpleNamespace(system=raising_system)),
    ("platform", types.SimpleNamespace(system=RaisingEquality)),
], ids=["truth-test", "file-format", "system", "comparison"])
def test_failure_before_load_changes_nothing(module, fake, loads, name, value):
    module.__file__ = beside(fake)
    setattr(module, name, value)
    library_before = module.g_xqdochandler
    with pytest.raises(Raised):
        module.setup_doc_handler()
    assert module.g_xqdochandler is library_before and module.g_handler is None
    assert loads == [] and counts(fake) == (0, 0)


# name deleted, state it is deleted in, then: library kept, handler kept,
# loads, enables, configures (all counted from the start).
NAME_CASES = [
    ("g_xqdochandler", "not loaded", None, False, 0, 0, 0),
    ("__file__", "not loaded", False, False, 0, 0, 0),
    ("platform", "not loaded", False, False, 0, 0, 0),
    ("_xq_doc_handler_enable", "not loaded", True, False, 1, 0, 0),
    ("_xq_doc_handler_configure", "not loaded", True, True, 1, 1, 0),
    ("_xq_doc_handler_configure", "ready", True, True, 1, 1, 1),
    ("g_handler", "ready", True, None, 1, 1, 1),
]


@pytest.mark.parametrize("name, state, library_kept, handler_kept, n_loads, n_enables, n_configures",
                         NAME_CASES)
def test_deleted_name_raises_name_error(module, fake, loads, name, state, library_kept, handler_kept,
                                        n_loads, n_enables, n_configures):
    """None in the table: the name itself is gone afterwards."""
    module.__file__ = beside(fake)
    fake.answer_enable(handler=HANDLER)
    if state == "ready":
        module.setup_doc_handler()
    delattr(module, name)

    with pytest.raises(NameError) as failed:
        module.setup_doc_handler()
    assert type(failed.value) is NameError
    assert str(failed.value) == name_error_text(name)

    namespace = vars(module)
    for global_name, kept in (("g_xqdochandler", library_kept), ("g_handler", handler_kept)):
        if kept is None:
            assert global_name not in namespace
        elif kept:
            assert namespace[global_name] is not None
        else:
            assert namespace[global_name] is None
    assert (len(loads), *counts(fake)) == (n_loads, n_enables, n_configures)


def test_deleted_handler_global_is_stored_again_by_first_call(module, fake):
    module.__file__ = beside(fake)
    fake.answer_enable(handler=HANDLER)
    del module.g_handler
    assert module.setup_doc_handler() is None
    assert module.g_handler.value == HANDLER
    assert counts(fake) == (1, 1)


@pytest.mark.parametrize("name", ["__file__", "platform", "_xq_doc_handler_configure"])
def test_names_fall_back_to_builtins(module, fake, monkeypatch, name):
    import builtins

    fake.answer_enable(handler=HANDLER)
    configured = []
    values = {
        "__file__": beside(fake),
        "platform": types.SimpleNamespace(system=lambda: "Linux"),
        "_xq_doc_handler_configure": lambda *args: configured.append(args),
    }
    module.__file__ = values["__file__"]
    delattr(module, name)
    monkeypatch.setattr(builtins, name, values[name], raising=False)

    assert module.setup_doc_handler() is None
    assert module.g_xqdochandler._name == str(fake.path)
    if name == "_xq_doc_handler_configure":
        assert configured == [(module.g_handler, 1, 0)] and counts(fake) == (1, 0)
    else:
        assert counts(fake) == (1, 1)


# ---------------------------------------------------------------------------
# Where the library is looked for


class FormatsAsPath:
    def __init__(self, path):
        self.path = path
        self.format_specs = []

    def __format__(self, format_spec):
        self.format_specs.append(format_spec)
        return self.path


@pytest.mark.parametrize("make_file", [
    lambda directory: str(directory / "no-such-file.so"),
    lambda directory: str(directory / "sub" / ".." / "plume.so"),
    lambda directory: pathlib.Path(directory / "plume.so"),
    lambda directory: FormatsAsPath(str(directory / "plume.so")),
], ids=["nonexistent-file", "dotted-path", "pathlib", "formats-as-path"])
def test_library_is_looked_for_beside_module_file(module, fake, loads, make_file):
    module.__file__ = make_file(fake.path.parent)
    assert module.setup_doc_handler() is None
    assert loads == [((str(fake.path),), {})]
    assert module.g_xqdochandler._name == str(fake.path)
    if isinstance(module.__file__, FormatsAsPath):
        assert module.__file__.format_specs == [""]


def test_relative_file_resolves_against_cwd_at_call_time(module, tmp_path, monkeypatch, loads):
    fake = make_fake(tmp_path / "site" / "pkg")
    (tmp_path / "elsewhere").mkdir()
    module.__file__ = "pkg/plume.so"

    monkeypatch.chdir(tmp_path / "elsewhere")
    with pytest.raises(OSError):
        module.setup_doc_handler()
    assert loads[-1] == ((os.path.join(os.getcwd(), "pkg", "xqdochandler.so"),), {})

    monkeypatch.chdir(tmp_path / "site")
    assert module.setup_doc_handler() is None
    assert loads[-1] == ((os.path.join(os.getcwd(), "pkg", "xqdochandler.so"),), {})
    assert os.path.samefile(module.g_xqdochandler._name, fake.path)
    assert counts(fake) == (1, 1)


def test_windows_loads_dll_with_cdll(module, fake, loads, monkeypatch):
    module.__file__ = beside(fake)
    module.platform = types.SimpleNamespace(system=lambda: "Windows")
    made = []

    def cdll_recorder(*args, **kwargs):
        made.append((args, kwargs))
        return fake.lib

    monkeypatch.setattr(ctypes, "CDLL", cdll_recorder)
    assert module.setup_doc_handler() is None
    root = os.path.abspath(module.__file__ + "/..")
    assert made == [((root + "/xqdochandler.dll",), {})]
    assert loads == []
    assert module.g_xqdochandler is fake.lib
    assert counts(fake) == (1, 1)


@pytest.mark.parametrize("system", ["windows", "Windows ", "WINDOWS", "Win32", "Linux", ""])
def test_other_platform_names_load_so(module, fake, loads, monkeypatch, system):
    module.__file__ = beside(fake)
    module.platform = types.SimpleNamespace(system=lambda: system)
    made = []
    monkeypatch.setattr(ctypes, "CDLL", lambda *args, **kwargs: made.append(args))
    assert module.setup_doc_handler() is None
    assert made == []
    assert loads == [((str(fake.path),), {})]


# ---------------------------------------------------------------------------
# Threads


@pytest.mark.parametrize("start", ["not loaded", "loaded without handler"])
def test_racing_first_calls_load_once_and_enable_once(module, fake, loads, start):
    module.__file__ = beside(fake)
    earlier_enables = 0
    if start == "loaded without handler":
        fake.answer_enable(code=1)
        with pytest.raises(Exception):
            module.setup_doc_handler()
        earlier_enables = 1
    fake.answer_enable(handler=HANDLER, delay_ms=50)

    threads_count = 32
    barrier = threading.Barrier(threads_count)
    errors = []

    def first_call():
        try:
            barrier.wait()
            module.setup_doc_handler()
        except BaseException as error:  # collected for the assertion below
            errors.append(error)

    threads = [threading.Thread(target=first_call, daemon=True) for _ in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(30)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    assert counts(fake) == (earlier_enables + 1, threads_count)
    assert len(loads) == 1
    assert module.g_handler.value == HANDLER


def run_with_fake(tmp_path, *, enable_delay_ms, code):
    """Runs `code` in a fresh interpreter that has imported plume placed
    beside a fake library, loaded there as `fake`, whose enable answers
    HANDLER after `enable_delay_ms`; `ctypes`, `os` and `threading` are
    imported. Returns its output."""
    site = place_plume(tmp_path / "site", library=FAKELIB_DIR / "fake_xqdochandler.so")
    head = f"""
        import ctypes, os, threading
        import plume

        fake = ctypes.CDLL({str(site / "xqdochandler.so")!r})
        fake.fake_set_enable.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
        fake.fake_set_enable(0, None, {HANDLER}, {enable_delay_ms})
        """
    return check_python(textwrap.dedent(head) + textwrap.dedent(code), path=[site, STANDIN_DIR],
                        timeout=30)


def test_nested_setup_call_from_enable_does_not_deadlock(tmp_path):
    out = run_with_fake(tmp_path, enable_delay_ms=0, code=f"""
        import json, sys
        record = (ctypes.c_int * 2).in_dll(fake, "fake_record")

        original = plume._xq_doc_handler_enable
        locales = []

        def nested_enable(locale):
            locales.append(locale)
            if len(locales) == 1:
                plume.setup_doc_handler()
            return original(locale)

        plume._xq_doc_handler_enable = nested_enable
        results = []
        thread = threading.Thread(target=lambda: results.append(plume.setup_doc_handler()),
                                  daemon=True)
        thread.start()
        thread.join(10)
        seen = {{"alive": thread.is_alive(), "results": repr(results), "locales": locales,
                 "counts": list(record), "handler": getattr(plume.g_handler, "value", None)}}
        print(json.dumps(seen))
        sys.stdout.flush()
        os._exit(0)
        """)
    seen = json.loads(out)
    assert seen["alive"] is False
    assert seen["results"] == "[None]"
    assert seen["locales"] == [None, None]
    assert seen["counts"] == [2, 2]
    assert seen["handler"] == HANDLER


def test_fork_while_another_thread_holds_the_set_up_lock(tmp_path):
    # The child of a fork taken while another thread is inside the first
    # set-up call's enable step can still set up on its own.
    out = run_with_fake(tmp_path, enable_delay_ms=400, code=f"""
        import time
        worker = threading.Thread(target=plume.setup_doc_handler)
        worker.start()
        enables = (ctypes.c_int * 1).in_dll(fake, "fake_record")
        deadline = time.monotonic() + 10
        while enables[0] == 0 and time.monotonic() < deadline:
            time.sleep(0.005)
        pid = os.fork()
        if pid == 0:
            fake.fake_set_enable(0, None, {OTHER_HANDLER}, 0)
            plume.setup_doc_handler()
            os._exit(0 if plume.g_handler.value == {OTHER_HANDLER} else 3)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            time.sleep(0.02)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            status = "hung"
        worker.join()
        print(status)
        """)
    assert out.strip() == "0"


def test_library_set_by_the_program_is_configured_without_enabling(module, fake):
    # Only a set-up call's own failed or unfinished enable step makes a later
    # call enable; a library that the program stored itself is used as it is.
    module.g_xqdochandler = fake.lib
    assert module.setup_doc_handler() is None
    assert counts(fake) == (0, 1)
    assert fake.record.configure_handler is None


def test_racing_call_waits_while_the_loaded_library_is_stored(module, fake):
    # Storing the loaded library can run the old value's __del__, which lets
    # another thread run before the enable step: that thread must wait for
    # the handler instead of sending none.
    module.__file__ = beside(fake)
    fake.answer_enable(handler=HANDLER)
    stored = threading.Event()
    seen = {}

    def racing_call():
        stored.wait(10)
        module.setup_doc_handler()
        seen.update(enables=fake.record.enable_calls, handler=fake.record.configure_handler)

    racer = threading.Thread(target=racing_call)

    class FalsyWithDel:
        def __bool__(self):
            return False

        def __del__(self):
            stored.set()
            racer.join(0.5)

    racer.start()
    module.g_xqdochandler = FalsyWithDel()
    module.setup_doc_handler()
    racer.join(10)
    assert seen == {"enables": 1, "handler": HANDLER}
    assert counts(fake) == (1, 2)


def test_racing_call_after_reload_waits_for_the_new_handler(module, fake):
    # A program that puts None into g_xqdochandler after a successful set-up
    # leaves the old handler in g_handler; a call racing the reload must not
    # take that for the new one.
    module.__file__ = beside(fake)
    fake.answer_enable(handler=HANDLER)
    module.setup_doc_handler()
    module.g_xqdochandler = None
    fake.answer_enable(handler=OTHER_HANDLER, delay_ms=300)
    reloading = threading.Thread(target=module.setup_doc_handler)
    reloading.start()
    deadline = time.monotonic() + 10
    while fake.record.enable_calls < 2 and time.monotonic() < deadline:
        time.sleep(0.005)
    module.setup_doc_handler()
    configured = fake.record.configure_handler
    reloading.join(10)
    assert configured == OTHER_HANDLER
    assert module.g_handler.value == OTHER_HANDLER


def test_set_up_uses_the_standard_modules_whatever_the_globals_hold(module, fake):
    class Tripwire:
        def __getattr__(self, name):
            raise AssertionError(f"module global used for {name}")

        def __call__(self, *args, **kwargs):
            raise AssertionError("module global called")

    for name in ("ctypes", "os", "Exception", "int", "repr", "format"):
        setattr(module, name, Tripwire())
    module.__file__ = beside(fake)
    fake.answer_enable(handler=HANDLER)
    assert module.setup_doc_handler() is None
    fake.answer_configure(3, None)
    with pytest.raises(Exception) as info:
        module.setup_doc_handler()
    assert type(info.value) is Exception
    assert info.value.args == ("xq_doc_handler_configure() failed: e=3 None",)
    fake.answer_enable(-1, b"abc")
    with pytest.raises(Exception) as info:
        module._xq_doc_handler_enable(None)
    assert type(info.value) is Exception
    assert info.value.args == ("_xq_doc_handler_enable_no_throw() failed: e=-1 errmess.value=b'abc'",)
