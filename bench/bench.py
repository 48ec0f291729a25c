"""Per-call cost of plume's functions against the same steps in plain Python.

Run from the repository root as `make bench`, or with the venv's interpreter:

    .venv/bin/python bench/bench.py [--rounds R] [--scale S]

Both plume and bench/pyplume.py (the same steps written as a Python module)
are pointed at the one installed document-handler library, the
xqdochandler.so in the directory of plume's file; the fake libraries are not
used. Measured, per call:

- steady-state setup_doc_handler() (library loaded, handler enabled);
- _get_ctx();
- _xq_doc_handler_configure(g_handler, 1, 0);
- _xq_doc_handler_enable(None), which enables one more handler in the
  library at every call (so its batches are kept small);
- the configure failure path: setting 99, the Exception caught.

For setup there is a second baseline, the floor: the ctypes operations that
one steady-state call has to make, written inline in one Python function
with the names a module of Python code would have as globals.

Method: one process pinned to one CPU, the cyclic garbage collector off while
timing. Each round times one batch of N calls of every variant in turn
(plume, pyplume, floor, then the next operation: A B C A B C ...); a batch's
time comes from time.perf_counter_ns and has the cost of an empty loop of
the same length, timed in the same round, taken off. A figure is the median
over rounds of the per-call times; a ratio is the median over rounds of the
per-round ratios, and the quartiles of the set-up ratios show the spread.
Before timing, the run checks that both modules loaded that library, hold
handlers of their own with setting 1 at 0, and word the configure failure
alike. The last line reads

    setup ratios: vs python module X.XX, vs inline floor Y.YY

Goals: steady-state setup at most 0.85 x the Python module and at most
1.00 x the floor.
"""
import argparse
import ctypes
import gc
import os
import statistics
import sys
import time
from ctypes import byref, c_char_p, c_void_p

perf_counter_ns = time.perf_counter_ns

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))

# Globals of the floor function, bound in main() once the library is loaded.
lib = None
folio = None
h = None


def floor_setup():
    """One steady-state set-up call's ctypes operations, inline."""
    fn = lib.xq_doc_handler_configure_no_throw
    errmess = c_char_p()
    ctx = folio.internal_context_get()
    p = c_void_p(int(ctx.this))
    e = fn(p, h, 1, 0, byref(errmess))
    if e:
        raise Exception(f"xq_doc_handler_configure() failed: e={e!r} {errmess.value}")


# Batch loops, one per call shape, so that no wrapper frame sits between the
# loop and the function measured.

def loop_empty(n):
    it = range(n)
    t0 = perf_counter_ns()
    for _ in it:
        pass
    return perf_counter_ns() - t0


def loop0(f, n):
    it = range(n)
    t0 = perf_counter_ns()
    for _ in it:
        f()
    return perf_counter_ns() - t0


def loop1(f, a, n):
    it = range(n)
    t0 = perf_counter_ns()
    for _ in it:
        f(a)
    return perf_counter_ns() - t0


def loop3(f, a, b, c, n):
    it = range(n)
    t0 = perf_counter_ns()
    for _ in it:
        f(a, b, c)
    return perf_counter_ns() - t0


def loop_fail(f, a, n):
    it = range(n)
    t0 = perf_counter_ns()
    for _ in it:
        try:
            f(a, 99, 0)
        except Exception:
            pass
    return perf_counter_ns() - t0


def pin_to_one_cpu():
    if not hasattr(os, "sched_setaffinity"):
        return None
    try:
        cpu = max(os.sched_getaffinity(0))
        os.sched_setaffinity(0, {cpu})
        return cpu
    except OSError:
        return None


def load_modules():
    import plume

    real = os.path.join(os.path.dirname(os.path.abspath(plume.__file__)), "xqdochandler.so")
    if not os.path.exists(real):
        sys.exit(f"bench: no document-handler library at {real}")
    sys.path.insert(0, BENCH_DIR)
    import pyplume

    pyplume.__file__ = os.path.join(os.path.dirname(real), "pyplume.py")
    plume.setup_doc_handler()
    pyplume.setup_doc_handler()
    for module in (plume, pyplume):
        loaded = os.path.abspath(module.g_xqdochandler._name)
        if loaded != real:
            sys.exit(f"bench: {module.__name__} loaded {loaded}, not {real}")
    return plume, pyplume, real


def check_handlers(plume, pyplume):
    """Each module holds its own handler, and set-up has set its setting 1 to 0."""
    library = plume.g_xqdochandler
    if plume.g_handler.value == pyplume.g_handler.value:
        sys.exit("bench: plume and pyplume share one handler")
    for module in (plume, pyplume):
        setting = ctypes.c_int(-1)
        code = library.xq_doc_handler_setting(module.g_handler, 1, ctypes.byref(setting))
        if code != 0 or setting.value != 0:
            sys.exit(f"bench: {module.__name__}'s handler: code {code}, setting 1 = {setting.value}")


def check_failure_messages(plume, pyplume):
    messages = []
    for module in (plume, pyplume):
        try:
            module._xq_doc_handler_configure(module.g_handler, 99, 0)
        except Exception as exc:
            messages.append(str(exc))
        else:
            sys.exit(f"bench: {module.__name__}: setting 99 did not fail")
    if messages[0] != messages[1]:
        sys.exit(f"bench: failure messages differ: {messages!r}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    parser.add_argument("--scale", type=float, default=1.0,
                        help="multiplies every batch size")
    parser.add_argument("--only-setup", action="store_true",
                        help="time the steady-state setup variants only")
    args = parser.parse_args()

    global lib, folio, h
    cpu = pin_to_one_cpu()
    plume, pyplume, real = load_modules()
    check_handlers(plume, pyplume)
    check_failure_messages(plume, pyplume)
    import folioscope.folio

    lib = plume.g_xqdochandler
    folio = folioscope.folio
    h = plume.g_handler
    floor_setup()

    def n_of(base):
        return max(1, int(base * args.scale))

    # (operation, batch size, [(variant, loop, leading arguments)]); the
    # variants of one operation are timed back to back in every round.
    operations = [
        ("setup_doc_handler()", n_of(20000), [
            ("plume", loop0, (plume.setup_doc_handler,)),
            ("pyplume", loop0, (pyplume.setup_doc_handler,)),
            ("floor", loop0, (floor_setup,)),
        ]),
        ("_get_ctx()", n_of(40000), [
            ("plume", loop0, (plume._get_ctx,)),
            ("pyplume", loop0, (pyplume._get_ctx,)),
        ]),
        ("_xq_doc_handler_configure(h, 1, 0)", n_of(20000), [
            ("plume", loop3, (plume._xq_doc_handler_configure, plume.g_handler, 1, 0)),
            ("pyplume", loop3, (pyplume._xq_doc_handler_configure, pyplume.g_handler, 1, 0)),
        ]),
        ("_xq_doc_handler_enable(None)", n_of(400), [
            ("plume", loop1, (plume._xq_doc_handler_enable, None)),
            ("pyplume", loop1, (pyplume._xq_doc_handler_enable, None)),
        ]),
        ("configure failure (99)", n_of(10000), [
            ("plume", loop_fail, (plume._xq_doc_handler_configure, plume.g_handler)),
            ("pyplume", loop_fail, (pyplume._xq_doc_handler_configure, pyplume.g_handler)),
        ]),
    ]
    if args.only_setup:
        operations = operations[:1]

    # Warm-up: one short batch of each variant.
    for _, n, variants in operations:
        for _, loop, lead in variants:
            loop(*lead, min(n, 200))
        loop_empty(n)

    # per_call[operation][variant] -> list of net ns/call, one per round
    per_call = {name: {v: [] for v, _, _ in variants} for name, _, variants in operations}
    empty = []
    started = time.monotonic()
    gc.collect()
    gc.disable()
    try:
        for _ in range(args.rounds):
            for name, n, variants in operations:
                overhead = loop_empty(n)
                empty.append(overhead / n)
                for variant, loop, lead in variants:
                    elapsed = loop(*lead, n)
                    per_call[name][variant].append((elapsed - overhead) / n)
    finally:
        gc.enable()
    elapsed_s = time.monotonic() - started

    def median_ratio(values, baseline):
        return statistics.median(a / b for a, b in zip(values, baseline))

    print(f"python {sys.version.split()[0]}, cpu {cpu if cpu is not None else 'unpinned'}, "
          f"{args.rounds} rounds in {elapsed_s:.1f} s, library {real}")
    print(f"empty loop: {statistics.median(empty):.1f} ns/iteration (taken off every figure)")
    header = (f"{'operation':36} {'plume ns':>9} {'pyplume ns':>10} {'ratio':>6} "
              f"{'floor ns':>9} {'ratio':>6}")
    print(header)
    print("-" * len(header))
    setup_ratios = None
    for name, n, variants in operations:
        times = per_call[name]
        line = (f"{name:36} {statistics.median(times['plume']):9.1f} "
                f"{statistics.median(times['pyplume']):10.1f} "
                f"{median_ratio(times['plume'], times['pyplume']):6.2f}")
        if "floor" in times:
            line += (f" {statistics.median(times['floor']):9.1f} "
                     f"{median_ratio(times['plume'], times['floor']):6.2f}")
            setup_ratios = (median_ratio(times["plume"], times["pyplume"]),
                            median_ratio(times["plume"], times["floor"]))
        print(line)
    setup = per_call[operations[0][0]]
    spread = []
    for baseline in ("pyplume", "floor"):
        q = statistics.quantiles((a / b for a, b in zip(setup["plume"], setup[baseline])), n=4)
        spread.append(f"{q[0]:.2f}-{q[2]:.2f}")
    print(f"setup ratio quartiles over rounds: vs python module {spread[0]}, "
          f"vs inline floor {spread[1]}")
    print(f"setup ratios: vs python module {setup_ratios[0]:.2f}, "
          f"vs inline floor {setup_ratios[1]:.2f}")


if __name__ == "__main__":
    main()
