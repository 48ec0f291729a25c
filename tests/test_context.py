"""_get_ctx: the calling thread's folioscope context as a ctypes.c_void_p."""
import builtins
import ctypes
import threading
import types
from types import SimpleNamespace

import pytest


def package(getter):
    """A folioscope look-alike whose bindings hand out `getter()`."""
    return SimpleNamespace(folio=SimpleNamespace(internal_context_get=getter))


def with_this(value):
    return package(lambda: SimpleNamespace(this=value))


def raised_by(fn):
    with pytest.raises(BaseException) as info:
        fn()
    return info.value


# ---------------------------------------------------------------------------
# The real (stand-in) package


def test_returns_new_pointer_to_thread_context(module):
    first, second = module._get_ctx(), module._get_ctx()
    this = module.folioscope.folio.internal_context_get().this
    assert type(first) is ctypes.c_void_p and type(second) is ctypes.c_void_p
    assert first is not second
    assert first.value == second.value == this != None


def test_each_thread_gets_its_own_context(module):
    both_running = threading.Barrier(2)
    seen = {}

    def look(key):
        both_running.wait(10)
        seen[key] = (module._get_ctx().value, module.folioscope.folio.internal_context_get().this)
        both_running.wait(10)

    threads = [threading.Thread(target=look, args=(k,)) for k in "ab"]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert seen["a"][0] == seen["a"][1]
    assert seen["b"][0] == seen["b"][1]
    assert seen["a"][0] != seen["b"][0]


# ---------------------------------------------------------------------------
# What `this` holds


class Index:
    def __index__(self):
        return 0x7000


class Int:
    def __int__(self):
        return 0x8000


class IntRaises:
    def __init__(self):
        self.error = OverflowError("no address")

    def __int__(self):
        raise self.error


class IntWrongType:
    def __int__(self):
        return "0x9000"


THIS_ACCEPTED = [
    pytest.param(0, id="zero"),
    pytest.param(0x1234, id="int"),
    pytest.param(4096.75, id="float"),
    pytest.param(Index(), id="index"),
    pytest.param(Int(), id="int-method"),
    pytest.param("65536", id="decimal-string"),
    pytest.param(True, id="bool"),
    pytest.param(-1, id="negative"),
    pytest.param(2 ** 64 + 5, id="wider-than-pointer"),
]


@pytest.mark.parametrize("this", THIS_ACCEPTED)
def test_this_converted_like_int(module, this):
    module.folioscope = with_this(this)
    result = module._get_ctx()
    assert type(result) is ctypes.c_void_p
    assert result.value == ctypes.c_void_p(int(this)).value


THIS_REFUSED = [
    pytest.param("junk", id="junk-string"),
    pytest.param("12.5", id="decimal-point-string"),
    pytest.param(None, id="none"),
    pytest.param(object(), id="object"),
    pytest.param(IntWrongType(), id="int-method-wrong-type"),
    pytest.param(float("nan"), id="nan"),
]


@pytest.mark.parametrize("this", THIS_REFUSED)
def test_this_refused_by_int_fails_the_same(module, this):
    expected = raised_by(lambda: int(this))
    module.folioscope = with_this(this)
    actual = raised_by(module._get_ctx)
    assert (type(actual), str(actual)) == (type(expected), str(expected))


def test_conversion_error_object_passes_through(module):
    this = IntRaises()
    module.folioscope = with_this(this)
    assert raised_by(module._get_ctx) is this.error


def test_uses_builtin_int_and_standard_ctypes(module, monkeypatch):
    module.folioscope = with_this("77")
    monkeypatch.setattr(builtins, "int", lambda *a: pytest.fail("int looked up"), raising=True)
    module.int = lambda *a: pytest.fail("module int looked up")
    module.ctypes = SimpleNamespace(c_void_p=lambda *a: pytest.fail("module ctypes used"))
    result = module._get_ctx()
    monkeypatch.undo()
    assert type(result) is ctypes.c_void_p and result.value == 77


# ---------------------------------------------------------------------------
# Steps, their order and failures


class Traced:
    """Logs attribute lookups and calls; `this` is 0x4000."""

    def __init__(self, log):
        self._log = log

    def __getattr__(self, name):
        self._log.append(name)
        if name == "this":
            return 0x4000
        return self

    def __call__(self, *args, **kwargs):
        self._log.append(("call", args, kwargs))
        return self


def test_steps_in_order_every_call(module):
    log = []
    module.folioscope = Traced(log)
    one_call = ["folio", "internal_context_get", ("call", (), {}), "this"]
    assert module._get_ctx().value == 0x4000
    assert log == one_call
    assert module._get_ctx().value == 0x4000
    assert log == one_call * 2


class Boom(Exception):
    pass


def getter_raising():
    raise Boom("no context")


class ThisRaises:
    @property
    def this(self):
        raise Boom("no this")


FAILING_PACKAGES = [
    pytest.param(SimpleNamespace(), id="no-folio"),
    pytest.param(SimpleNamespace(folio=SimpleNamespace()), id="no-getter"),
    pytest.param(package(5), id="getter-not-callable"),
    pytest.param(package(lambda: None), id="context-none"),
    pytest.param(package(lambda: SimpleNamespace()), id="no-this"),
    pytest.param(package(ThisRaises), id="this-raises"),
    pytest.param(package(getter_raising), id="getter-raises"),
]


def python_get_ctx(pkg):
    """The lookup done in Python, to compute the expected error."""
    return ctypes.c_void_p(int(pkg.folio.internal_context_get().this))


@pytest.mark.parametrize("pkg", FAILING_PACKAGES)
def test_lookup_failures_propagate(module, pkg):
    expected = raised_by(lambda: python_get_ctx(pkg))
    module.folioscope = pkg
    actual = raised_by(module._get_ctx)
    assert (type(actual), str(actual)) == (type(expected), str(expected))


def module_package(kind):
    """folioscope and its bindings as real module objects of several kinds."""
    folio = types.ModuleType("folio")
    folio.internal_context_get = lambda: SimpleNamespace(this=0x4000)
    if kind == "plain":
        pkg = types.ModuleType("folioscope")
        pkg.folio = folio
    elif kind == "module __getattr__":
        pkg = types.ModuleType("folioscope")
        pkg.__getattr__ = lambda name: folio if name == "folio" else None
    elif kind == "subclass property":
        class Package(types.ModuleType):
            folio = property(lambda self: folio)
        pkg = Package("folioscope")
    elif kind == "missing folio":
        pkg = types.ModuleType("folioscope")
    elif kind == "getter from folio __getattr__":
        pkg = types.ModuleType("folioscope")
        pkg.folio = types.ModuleType("folio")
        pkg.folio.__getattr__ = lambda name: getattr(folio, name)
    return pkg


@pytest.mark.parametrize("kind", ["plain", "module __getattr__", "subclass property",
                                  "missing folio", "getter from folio __getattr__"])
def test_module_objects_behave_as_attribute_lookup_does(module, kind):
    pkg = module_package(kind)
    try:
        expected = python_get_ctx(pkg).value
    except AttributeError as error:
        expected = error
    module.folioscope = pkg
    if isinstance(expected, AttributeError):
        actual = raised_by(module._get_ctx)
        assert (type(actual), str(actual)) == (type(expected), str(expected))
    else:
        assert module._get_ctx().value == expected == 0x4000


def test_getter_exception_is_the_same_object_and_stops_the_lookup(module):
    error = Boom("getter")
    log = []

    def getter():
        log.append("getter")
        raise error

    module.folioscope = package(getter)
    assert raised_by(module._get_ctx) is error
    assert log == ["getter"]


# ---------------------------------------------------------------------------
# The name `folioscope`


def test_rebound_folioscope_used_by_next_call(module):
    module.folioscope = with_this(0x1000)
    assert module._get_ctx().value == 0x1000
    module.folioscope = with_this(0x2000)
    assert module._get_ctx().value == 0x2000


def test_deleted_folioscope_raises_name_error(module):
    expected = raised_by(lambda: exec("folioscope", {}))
    del module.folioscope
    actual = raised_by(module._get_ctx)
    assert (type(actual), str(actual)) == (type(expected), str(expected))


def test_folioscope_from_builtins_when_no_global(module, monkeypatch):
    monkeypatch.setattr(builtins, "folioscope", with_this(0x3000), raising=False)
    del module.folioscope
    assert module._get_ctx().value == 0x3000
    # A module global wins over the builtin.
    module.folioscope = with_this(0x3100)
    assert module._get_ctx().value == 0x3100


def test_fallback_is_the_interpreters_builtins_not_the_callers(module):
    # Code run with builtins of its own does not lend them to plume.
    del module.folioscope
    expected = raised_by(lambda: exec("folioscope", {}))
    caller_globals = {"__builtins__": {"folioscope": with_this(0x3000)}, "plume": module}
    actual = raised_by(lambda: exec("plume._get_ctx()", caller_globals))
    assert (type(actual), str(actual)) == (type(expected), str(expected))
