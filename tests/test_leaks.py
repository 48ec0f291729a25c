"""Memory does not grow with the number of calls, on every path of a call.

Each path runs a warm-up, then n calls and n calls more; the allocated blocks
after the second n must not exceed those after the first n by more than a
small slack, which a leak of one object per call (or per hundred calls)
would. tools/soak.py is the long version of the same measurement.
"""
import ctypes
import gc
import sys
import tracemalloc
import types

import pytest

CALLS = 10_000
WARM_UP = 1_000
# Blocks that the interpreter's own caches may still move, per CALLS calls of
# a path. A path that makes fewer calls gets a proportionally smaller slack,
# so that on every path a leak of one block per hundred calls exceeds it
# (SLACK is under CALLS // 100).
SLACK = 30


@pytest.fixture
def blocks():
    """Counts the allocated blocks: the object allocator's count, or, when
    the interpreter runs on the C allocator alone (PYTHONMALLOC=malloc, as
    in the sanitizer run), the blocks that tracemalloc traces."""
    if sys.getallocatedblocks():
        def count():
            gc.collect()
            return sys.getallocatedblocks()

        yield count
        return
    tracemalloc.start()

    def count():
        gc.collect()
        return len(tracemalloc.take_snapshot().traces)

    try:
        yield count
    finally:
        tracemalloc.stop()


def expect(exception, call, *args, **kwargs):
    """A call of `call` that must raise `exception`."""

    def attempt():
        try:
            call(*args, **kwargs)
        except exception:
            return
        raise AssertionError(f"{call} did not raise {exception.__name__}")

    return attempt


HANDLER = 0x5A5A0


def ready(module, fake, tmp_path):
    module.g_xqdochandler = fake.lib
    module.g_handler = ctypes.c_void_p(HANDLER)


def steady_setup(module, fake, tmp_path):
    ready(module, fake, tmp_path)
    return module.setup_doc_handler


def enable_succeeding(module, fake, tmp_path):
    ready(module, fake, tmp_path)
    fake.answer_enable(0, None, HANDLER)
    return lambda: module._xq_doc_handler_enable(None)


def enable_failing(module, fake, tmp_path):
    # The first set-up call loads the library and fails to enable; every
    # later one tries the enable step again.
    module.__file__ = str(fake.path.parent / "plume.so")
    fake.answer_enable(2, b"locale not supported")
    return expect(Exception, module.setup_doc_handler)


def configure_failing(module, fake, tmp_path):
    ready(module, fake, tmp_path)
    fake.answer_configure(5, b"value out of range")
    return expect(Exception, module.setup_doc_handler)


def junk_context(module, fake, tmp_path):
    context = types.SimpleNamespace(this="junk")
    folio = types.SimpleNamespace(internal_context_get=lambda: context)
    module.folioscope = types.SimpleNamespace(folio=folio)
    return expect(ValueError, module._get_ctx)


def missing_library(module, fake, tmp_path):
    (tmp_path / "empty").mkdir()
    module.__file__ = str(tmp_path / "empty" / "plume.so")
    return expect(OSError, module.setup_doc_handler)


def unbound_arguments(module, fake, tmp_path):
    return expect(TypeError, module._xq_doc_handler_configure, 1, value=2, colour=3)


def missing_arguments(module, fake, tmp_path):
    return expect(TypeError, module._xq_doc_handler_configure)


# Each path with its number of calls: a failed load costs a search of the
# file system, so that path makes fewer.
PATHS = [(steady_setup, CALLS), (enable_succeeding, CALLS), (enable_failing, CALLS),
         (configure_failing, CALLS), (junk_context, CALLS), (missing_library, CALLS // 4),
         (unbound_arguments, CALLS), (missing_arguments, CALLS)]


@pytest.mark.parametrize("path, calls", PATHS, ids=[path.__name__ for path, _ in PATHS])
def test_blocks_do_not_grow_with_calls(module, fake, tmp_path, blocks, path, calls):
    call = path(module, fake, tmp_path)
    for _ in range(WARM_UP):
        call()
    start = blocks()
    for _ in range(calls):
        call()
    after_n = blocks()
    for _ in range(calls):
        call()
    after_2n = blocks()
    growth_n, growth_2n = after_n - start, after_2n - start
    slack = SLACK * calls // CALLS
    assert growth_2n - growth_n <= slack, (
        f"{path.__name__}: {growth_n} blocks more after {calls} calls, "
        f"{growth_2n} after {2 * calls} (slack {slack})")


def test_paths_reach_the_library(module, fake, tmp_path):
    """The set-up paths above really call into the library every time."""
    steady_setup(module, fake, tmp_path)()
    configure_failing(module, fake, tmp_path)()
    module.g_xqdochandler = module.g_handler = None
    call = enable_failing(module, fake, tmp_path)
    call()
    call()
    assert (fake.record.configure_calls, fake.record.enable_calls) == (2, 2)
