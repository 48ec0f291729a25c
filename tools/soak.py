"""Soak: memory must not grow over many calls of each path of plume.

    make soak      (or: PLUME_FAKELIB_DIR=<build>/tests/fakelib python tools/soak.py)

Phases: 10**6 steady-state set-up calls with the real document-handler
library beside the installed module, then 2*10**5 calls of each failure path:
a set-up call whose enable step fails and one whose configure step fails
(both with the fake library from PLUME_FAKELIB_DIR), `_get_ctx` with a `this`
that is no integer, and a set-up call with no library file. Each phase is
warmed up first; then the growth of sys.getallocatedblocks() and of the
resident set (/proc/self/statm) over the phase is printed. A phase passes
when the blocks grow by at most BLOCK_LIMIT and the resident set by less
than RSS_LIMIT. The last line says whether all passed; the exit status too.

--scale F multiplies every number of calls (for a quick run, e.g. 0.01).
"""
import argparse
import ctypes
import gc
import os
import shutil
import sys
import tempfile
import time
import types
from pathlib import Path

import plume

BLOCK_LIMIT = 64
RSS_LIMIT = 256 * 1024
HANDLER = 0x5A5A0
PAGE = os.sysconf("SC_PAGE_SIZE")


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def measure():
    gc.collect()
    return sys.getallocatedblocks(), rss()


def expect(exception, call):
    def attempt():
        try:
            call()
        except exception:
            return
        raise AssertionError(f"{call.__name__} did not raise {exception.__name__}")

    return attempt


class Fake:
    """A private copy of the fake library as xqdochandler.so in `directory`;
    plume, loading that path, gets this same library."""

    def __init__(self, directory):
        directory.mkdir()
        self.path = directory / "xqdochandler.so"
        shutil.copy(fakelib_dir() / "fake_xqdochandler.so", self.path)
        self.lib = ctypes.CDLL(str(self.path))
        self.lib.fake_set_enable.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
        self.lib.fake_set_configure.argtypes = [ctypes.c_int, ctypes.c_char_p]
        # The record's first two fields: enable calls, configure calls.
        self.calls = (ctypes.c_int * 2).in_dll(self.lib, "fake_record")

    def beside(self):
        return str(self.path.parent / "plume.so")


def fakelib_dir():
    value = os.environ.get("PLUME_FAKELIB_DIR")
    if not value:
        sys.exit("soak: set PLUME_FAKELIB_DIR to the directory of the fake libraries (make soak does)")
    return Path(value)


# Each phase prepares plume's namespace (restored to its state after import
# first) and returns one call of its path, and for the paths that reach the
# fake library, a count of the library calls they make (one per call).

def steady_setup(scratch):
    plume.setup_doc_handler()  # loads the real library and enables
    return plume.setup_doc_handler, None


def enable_failing(scratch):
    fake = Fake(scratch / "enable")
    fake.lib.fake_set_enable(2, b"locale not supported", None, 0)
    plume.__file__ = fake.beside()
    return expect(Exception, plume.setup_doc_handler), lambda: fake.calls[0]


def configure_failing(scratch):
    fake = Fake(scratch / "configure")
    fake.lib.fake_set_enable(0, None, HANDLER, 0)
    fake.lib.fake_set_configure(5, b"value out of range")
    plume.__file__ = fake.beside()
    return expect(Exception, plume.setup_doc_handler), lambda: fake.calls[1]


def junk_context(scratch):
    context = types.SimpleNamespace(this="junk")
    folio = types.SimpleNamespace(internal_context_get=lambda: context)
    plume.folioscope = types.SimpleNamespace(folio=folio)
    return expect(ValueError, plume._get_ctx), None


def missing_library(scratch):
    (scratch / "empty").mkdir()
    plume.__file__ = str(scratch / "empty" / "plume.so")
    return expect(OSError, plume.setup_doc_handler), None


PHASES = [
    ("steady set-up", steady_setup, 10 ** 6),
    ("enable failing", enable_failing, 2 * 10 ** 5),
    ("configure failing", configure_failing, 2 * 10 ** 5),
    ("_get_ctx junk this", junk_context, 2 * 10 ** 5),
    ("missing library", missing_library, 2 * 10 ** 5),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0)
    scale = parser.parse_args().scale
    if sys.getallocatedblocks() == 0:
        sys.exit("soak: the interpreter's object allocator is off (PYTHONMALLOC): no block counts")

    pristine = dict(plume.__dict__)
    failures = []
    print(f"{'phase':<20} {'calls':>9} {'seconds':>8} {'blocks':>7} {'rss kB':>8}")
    with tempfile.TemporaryDirectory(prefix="plume-soak.") as scratch_root:
        for index, (name, prepare, calls) in enumerate(PHASES):
            calls = max(1, int(calls * scale))
            plume.__dict__.clear()
            plume.__dict__.update(pristine)
            scratch = Path(scratch_root) / str(index)
            scratch.mkdir()
            call, reached = prepare(scratch)
            for _ in range(max(1000, calls // 100)):
                call()
            reached_before = reached() if reached else 0
            blocks_before, rss_before = measure()
            start = time.perf_counter()
            for _ in range(calls):
                call()
            seconds = time.perf_counter() - start
            blocks_after, rss_after = measure()
            blocks, grown = blocks_after - blocks_before, rss_after - rss_before
            verdict = "ok" if blocks <= BLOCK_LIMIT and grown < RSS_LIMIT else "GROWS"
            if reached and reached() - reached_before != calls:
                verdict = f"library reached {reached() - reached_before} times, not {calls}"
            if verdict != "ok":
                failures.append(name)
            print(f"{name:<20} {calls:>9} {seconds:>8.2f} {blocks:>+7} {grown / 1024:>+8.0f}"
                  f"  {verdict}", flush=True)
        plume.__dict__.clear()
        plume.__dict__.update(pristine)

    limits = f"limits: {BLOCK_LIMIT} blocks, {RSS_LIMIT // 1024} kB per phase"
    if failures:
        print(f"soak: FAIL: {', '.join(failures)} ({limits})")
        return 1
    print(f"soak: PASS: no growth in {len(PHASES)} phases ({limits})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
