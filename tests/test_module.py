"""Importing plume: module name and namespace, the functions it creates, and
imports that fail or meet the module while it is still being built."""
import inspect
import json
import textwrap

import pytest

from conftest import REAL_LIBRARY, STANDIN_DIR, check_python, place_plume

BODY_NAMES = [
    "folioscope", "ctypes", "os", "platform", "g_xqdochandler", "g_handler",
    "setup_doc_handler", "_xq_doc_handler_configure", "_xq_doc_handler_enable", "_get_ctx",
]

# name, parameters, docstring
FUNCTIONS = [
    ("setup_doc_handler", "", None),
    ("_xq_doc_handler_configure", "handler, name, value",
     "\n    Call xq_doc_handler_configure(). Raises Python exception on error.\n    "),
    ("_xq_doc_handler_enable", "locale",
     "\n    Call xq_doc_handler_enable(). Raises Python exception on error.\n    "),
    ("_get_ctx", "",
     "\n    Returns C++ bindings' context for current thread as a `ctypes.c_void_p`.\n    "),
]
FUNCTION_NAMES = [f[0] for f in FUNCTIONS]

# Shared by the fresh-interpreter scripts: the names the module body added to
# a module, in namespace order.
SCRIPT_HEAD = """
import builtins, json, sys
def body(mod):
    return [k for k in vars(mod) if not (k.startswith("__") and k.endswith("__"))]
"""


def reference(name, params):
    """A Python function with the given name and parameters."""
    namespace = {}
    exec(f"def {name}({params}):\n    pass\n", namespace)
    return namespace[name]


def run_scenario(tmp_path, code, *, files=None, package=None, library=None, standin=True):
    """Runs `code` (after SCRIPT_HEAD) in a fresh interpreter that can import
    a copy of plume (as `package`.plume when given), the files in `files`
    (relative path -> source, in a directory ahead of everything else) and,
    when `standin`, the folioscope stand-in. Returns the JSON it prints last."""
    site = tmp_path / "site"
    place_plume(site, package=package, library=library)
    path = []
    if files:
        fakes = tmp_path / "fakes"
        for rel, source in files.items():
            target = fakes / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_text(textwrap.dedent(source))
        path.append(fakes)
    path.append(site)
    if standin:
        path.append(STANDIN_DIR)
    out = check_python(SCRIPT_HEAD + textwrap.dedent(code), path=path)
    return json.loads(out.splitlines()[-1])


# ---------------------------------------------------------------------------
# A successful import


@pytest.mark.parametrize("package, library", [
    (None, None),
    (None, REAL_LIBRARY),
    ("pkg", None),
], ids=["top-level", "top-level-library-beside", "submodule"])
def test_import_names_and_fills_module(tmp_path, package, library):
    full = f"{package}.plume" if package else "plume"
    out = run_scenario(tmp_path, f"""
        import importlib
        mod = importlib.import_module({full!r})
        maps = open("/proc/self/maps").read()
        print(json.dumps(dict(
            name=mod.__name__,
            keys=sorted(k for k in sys.modules if k.split(".")[-1] == "plume"),
            entry_is_module=sys.modules[{full!r}] is mod,
            spec_name=mod.__spec__.name,
            doc=mod.__doc__,
            body=body(mod),
            modules=[getattr(mod, n) is sys.modules[n] for n in ("folioscope", "ctypes", "os", "platform")],
            globals=[mod.g_xqdochandler, mod.g_handler],
            function_modules=[getattr(mod, n).__module__ for n in {FUNCTION_NAMES!r}],
            loaded=[line for line in maps.splitlines() if "xqdochandler" in line],
        )))
    """, package=package, library=library)
    assert out == dict(
        name=full, keys=[full], entry_is_module=True, spec_name=full, doc=None,
        body=BODY_NAMES, modules=[True] * 4, globals=[None, None],
        function_modules=[full] * 4, loaded=[],
    )


def test_folioscope_and_platform_come_from_builtin_import(tmp_path):
    # What builtins.__import__ returns is what gets bound, and it is called
    # as an absolute import with the module's namespace as globals.
    out = run_scenario(tmp_path, """
        real_import = builtins.__import__
        calls, given, names = [], {}, []
        def hook(name, globals=None, locals=None, fromlist=(), level=0):
            names.append(name)
            module = real_import(name, globals, locals, fromlist, level)
            if name in ("folioscope", "platform"):
                plume = sys.modules.get("plume")
                calls.append([name, plume is not None and globals is vars(plume),
                              locals, fromlist, level])
                module = given[name] = type(module)(name)
            return module
        builtins.__import__ = hook
        import plume
        builtins.__import__ = real_import
        print(json.dumps(dict(
            calls=calls,
            bound=[plume.folioscope is given["folioscope"], plume.platform is given["platform"]],
            first=names[:2],
        )))
    """)
    assert out == dict(calls=[["folioscope", True, None, None, 0], ["platform", True, None, None, 0]],
                       bound=[True, True], first=["plume", "folioscope"])


@pytest.mark.parametrize("name, params, doc", FUNCTIONS, ids=FUNCTION_NAMES)
def test_function_identity_and_signature(module, name, params, doc):
    fn = getattr(module, name)
    assert (fn.__name__, fn.__qualname__, fn.__module__) == (name, name, "plume")
    assert fn.__doc__ == doc
    assert inspect.signature(fn) == inspect.signature(reference(name, params))


# ---------------------------------------------------------------------------
# Calls that do not fit the parameters


class Tripwire:
    """Stands in for any module global a function's steps would read; every
    use is logged."""

    def __init__(self, log, tag):
        self._log, self._tag = log, tag

    def __getattr__(self, attr):
        self._log.append((self._tag, attr))
        return self

    def __bool__(self):
        self._log.append((self._tag, "bool"))
        return True

    def __call__(self, *args, **kwargs):
        self._log.append((self._tag, "call"))
        return self

    def __fspath__(self):
        self._log.append((self._tag, "fspath"))
        return "/nonexistent/plume.so"


def call_shapes(params):
    """(id, args, kwargs) of calls that do not fit a function with `params`."""
    names = [p.strip() for p in params.split(",") if p.strip()]
    n = len(names)
    shapes = [
        ("too-many-positional", tuple(range(n + 1)), {}),
        ("unexpected-keyword", (), {"bogus": 1}),
        ("too-many-and-unexpected-keyword", tuple(range(n + 1)), {"bogus": 1}),
        ("non-str-keyword", (), {1: 2}),
    ]
    if n:
        shapes += [
            ("all-and-unexpected-keyword", tuple(range(n)), {"bogus": 1}),
            ("all-and-non-str-keyword", tuple(range(n)), {1: 2}),
            ("missing-all", (), {}),
            ("first-twice", tuple(range(n)), {names[0]: 0}),
            ("last-twice", tuple(range(n)), {names[-1]: 0}),
            ("keyword-and-too-many", tuple(range(n + 1)), {names[0]: 0}),
        ]
    if n > 1:
        shapes += [
            ("missing-last", tuple(range(n - 1)), {}),
            ("missing-middle-by-keyword", (), {names[0]: 0, names[-1]: 0}),
        ]
    return shapes


BAD_CALLS = [
    pytest.param(name, params, args, kwargs, id=f"{name}-{shape}")
    for name, params, _ in FUNCTIONS
    for shape, args, kwargs in call_shapes(params)
]


@pytest.mark.parametrize("name, params, args, kwargs", BAD_CALLS)
def test_ill_fitting_call_raises_binding_error_and_runs_nothing(module, name, params, args, kwargs):
    with pytest.raises(TypeError) as expected:
        reference(name, params)(*args, **kwargs)
    fn = getattr(module, name)
    log = []
    for glob in ("folioscope", "platform", "g_xqdochandler", "g_handler", "__file__",
                 "_get_ctx", "_xq_doc_handler_enable", "_xq_doc_handler_configure"):
        setattr(module, glob, Tripwire(log, glob))
    with pytest.raises(TypeError) as actual:
        fn(*args, **kwargs)
    assert type(actual.value) is type(expected.value)
    assert str(actual.value) == str(expected.value)
    assert log == []


@pytest.mark.parametrize("name, kwargs", [
    ("_xq_doc_handler_enable", {"locale": None}),
    ("_xq_doc_handler_configure", {"handler": None, "name": 1, "value": 0}),
])
def test_keyword_call_binds_and_enters_body(module, name, kwargs):
    # With no library loaded the first step fails on the library lookup.
    module.g_xqdochandler = None
    with pytest.raises(AttributeError) as expected:
        getattr(None, name.lstrip("_") + "_no_throw")
    with pytest.raises(AttributeError) as actual:
        getattr(module, name)(**kwargs)
    assert str(actual.value) == str(expected.value)


def test_keyword_arguments_reach_their_parameters(module, loaded_fake):
    import ctypes
    module._xq_doc_handler_enable(locale=b"de_DE")
    assert loaded_fake.record.enable_locale_text == b"de_DE"
    module._xq_doc_handler_configure(value=3, name=2, handler=ctypes.c_void_p(0x5A5A0))
    record = loaded_fake.record
    assert (record.configure_handler, record.configure_name, record.configure_value) == (0x5A5A0, 2, 3)


# ---------------------------------------------------------------------------
# Failed imports


def test_missing_folioscope_fails_until_it_can_be_imported(tmp_path):
    out = run_scenario(tmp_path, f"""
        def attempt(name):
            try:
                __import__(name)
            except ImportError as e:
                return [type(e).__name__, e.name, str(e)]
        failures = [attempt("plume"), attempt("plume")]
        reference = attempt("folioscope")
        entry_after_failure = "plume" in sys.modules
        sys.path.append({str(STANDIN_DIR)!r})
        import plume
        print(json.dumps(dict(
            failures=failures, reference=reference, entry_after_failure=entry_after_failure,
            body=body(plume), folioscope=plume.folioscope is sys.modules["folioscope"],
        )))
    """, standin=False)
    assert out["reference"][:2] == ["ModuleNotFoundError", "folioscope"]
    assert out["failures"] == [out["reference"]] * 2
    assert out["entry_after_failure"] is False
    assert out["body"] == BODY_NAMES
    assert out["folioscope"] is True


# A fake folioscope that keeps the module object it is imported from, so the
# test can look at what the module body had added when the import failed.
KEEP_PLUME = """
import builtins, sys
builtins.partial = sys.modules["plume"]
"""
RAISE = """
builtins.raised = {exc}
raise builtins.raised
"""


@pytest.mark.parametrize("prelude, files, check, added", [
    pytest.param(
        "", {"folioscope.py": KEEP_PLUME + RAISE.format(exc="RuntimeError('folioscope broke')")},
        "caught is builtins.raised", [], id="folioscope-raises"),
    pytest.param(
        "", {"folioscope.py": KEEP_PLUME + "class Stop(BaseException): pass\n"
             + RAISE.format(exc="Stop('stop')")},
        "caught is builtins.raised", [], id="folioscope-raises-base-exception"),
    pytest.param(
        "", {"folioscope.py": KEEP_PLUME + "del sys.modules['plume']\n"
             + RAISE.format(exc="RuntimeError('entry gone')")},
        "caught is builtins.raised", [], id="folioscope-removes-entry-and-raises"),
    pytest.param(
        "sys.modules['ctypes'] = None", {"folioscope.py": KEEP_PLUME},
        "same_import_error(caught, 'ctypes')", ["folioscope"], id="ctypes-unimportable"),
    pytest.param(
        "import ctypes\nsys.modules['os'] = None", {"folioscope.py": KEEP_PLUME},
        "same_import_error(caught, 'os')", ["folioscope", "ctypes"], id="os-unimportable"),
    pytest.param(
        "", {"folioscope.py": KEEP_PLUME,
             "platform.py": "import builtins\n" + RAISE.format(exc="LookupError('platform broke')")},
        "caught is builtins.raised", ["folioscope", "ctypes", "os"], id="platform-raises"),
])
def test_failed_import_propagates_and_removes_entry(tmp_path, prelude, files, check, added):
    out = run_scenario(tmp_path, f"""
        def same_import_error(caught, name):
            try:
                __import__(name)
            except ImportError as e:
                return (type(caught), caught.name, str(caught)) == (type(e), e.name, str(e))
        {textwrap.indent(prelude, " " * 8).lstrip()}
        try:
            import plume
        except BaseException as e:
            caught = e
        else:
            caught = None
        print(json.dumps(dict(
            same=bool({check}),
            entry="plume" in sys.modules,
            added=body(builtins.partial),
        )))
    """, files=files, standin=False)
    assert out == dict(same=True, entry=False, added=added)


# ---------------------------------------------------------------------------
# Imports that meet the module while its body runs


def test_circular_import_sees_partly_built_module(tmp_path):
    out = run_scenario(tmp_path, """
        import plume
        print(json.dumps(dict(
            same=builtins.seen is plume,
            seen_body=builtins.seen_body,
            seen_spec=builtins.seen_spec,
            body=body(plume),
        )))
    """, files={"folioscope.py": """
        import builtins
        import plume
        builtins.seen = plume
        builtins.seen_body = [k for k in vars(plume) if not k.startswith("__")]
        builtins.seen_spec = [plume.__spec__.name, plume.__spec__._initializing]
    """}, standin=False)
    assert out == dict(same=True, seen_body=[], seen_spec=["plume", True], body=BODY_NAMES)


def test_import_on_other_thread_waits_for_complete_module(tmp_path):
    # The fake folioscope, imported from plume's body, starts a thread that
    # imports plume and lets the body go on only once that thread is seen
    # inside the import system's per-module lock for plume (held by the
    # first import until the body is done): so the thread's import waits.
    out = run_scenario(tmp_path, """
        import plume
        thread, result, blocked, done_while_blocked = builtins.worker
        thread.join(10)
        print(json.dumps(dict(
            waited=blocked,
            done_while_blocked=done_while_blocked,
            same=result.get("module") is plume,
            body=result.get("body"),
        )))
    """, files={"folioscope.py": """
        import builtins, sys, threading, time
        result = {}
        def worker():
            import plume
            result["module"] = plume
            result["body"] = [k for k in vars(plume) if not k.startswith("__")]
        def waits_for_plume(frame):
            lock = frame.f_locals.get("self") if frame.f_code.co_name == "acquire" else None
            return type(lock).__name__ == "_ModuleLock" and lock.name == "plume"
        thread = threading.Thread(target=worker)
        thread.start()
        blocked = False
        deadline = time.monotonic() + 10
        while not blocked and thread.is_alive() and time.monotonic() < deadline:
            frame = sys._current_frames().get(thread.ident)
            blocked = frame is not None and waits_for_plume(frame)
            if not blocked:
                time.sleep(0.001)
        builtins.worker = (thread, result, blocked, sorted(result))
    """}, standin=False)
    assert out == dict(waited=True, done_while_blocked=[], same=True, body=BODY_NAMES)
