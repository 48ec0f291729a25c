"""Race: threads released together into the very first set-up call.

    make race      (or: PLUME_FAKELIB_DIR=<build>/tests/fakelib python tools/race.py)

Starts RUNS fresh interpreters. In each, the installed plume's __file__ is
pointed into a temporary directory that holds the fake document-handler
library as xqdochandler.so (one directory for all runs: each process has a
library of its own); the fake is loaded there first (the same library plume
will load) and told to take ENABLE_DELAY_MS for each enable call. Then
THREADS threads wait at a barrier and all make their first
setup_doc_handler() at once. Every run must show exactly one enable call,
THREADS configure calls, the fake's handler kept in g_handler and no error.
A run that has not ended TIMEOUT seconds after the start is killed and
counted as failed; no run outlives the script. Prints the counts of each run
and a final line; the exit status says whether every run passed.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
import time

RUNS = 20
THREADS = 32
ENABLE_DELAY_MS = 20
HANDLER = 0x7E570
TIMEOUT = 120  # seconds, for all runs together: they run at the same time

CHILD = textwrap.dedent("""
    import ctypes, json, os, sys, threading
    import plume

    directory, threads_count, delay_ms, handler = sys.argv[1], *map(int, sys.argv[2:])
    fake = ctypes.CDLL(os.path.join(directory, "xqdochandler.so"))
    fake.fake_set_enable.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
    fake.fake_set_enable(0, None, handler, delay_ms)
    plume.__file__ = os.path.join(directory, "plume.so")

    barrier = threading.Barrier(threads_count)
    errors = []

    def first_call():
        try:
            barrier.wait()
            plume.setup_doc_handler()
        except BaseException as error:  # reported below
            errors.append(repr(error))

    threads = [threading.Thread(target=first_call) for _ in range(threads_count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    counts = (ctypes.c_int * 2).in_dll(fake, "fake_record")  # enable, configure calls
    print(json.dumps({
        "enable": counts[0],
        "configure": counts[1],
        "errors": errors,
        "handler kept": plume.g_handler is not None and plume.g_handler.value == handler,
        "library kept": getattr(plume.g_xqdochandler, "_handle", None) == fake._handle,
    }))
""")


def main():
    fakelib_dir = os.environ.get("PLUME_FAKELIB_DIR")
    if not fakelib_dir:
        sys.exit("race: set PLUME_FAKELIB_DIR to the directory of the fake libraries (make race does)")
    with tempfile.TemporaryDirectory(prefix="plume-race.") as directory:
        shutil.copy(os.path.join(fakelib_dir, "fake_xqdochandler.so"),
                    os.path.join(directory, "xqdochandler.so"))
        arguments = [directory, str(THREADS), str(ENABLE_DELAY_MS), str(HANDLER)]
        runs = []
        try:
            for _ in range(RUNS):
                runs.append(subprocess.Popen([sys.executable, "-c", CHILD, *arguments],
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             text=True))
            return report(runs, time.monotonic() + TIMEOUT)
        finally:
            # Whatever happened above, no run is left behind.
            for run in runs:
                if run.poll() is None:
                    run.kill()
                    run.wait()


def report(runs, deadline):
    failed = 0
    for number, run in enumerate(runs, 1):
        try:
            out, err = run.communicate(timeout=max(0.0, deadline - time.monotonic()))
            hung = False
        except subprocess.TimeoutExpired:
            run.kill()
            out, err = run.communicate()
            hung = True
        try:
            result = json.loads(out)
        except ValueError:
            result = None
        ok = (not hung and run.returncode == 0 and result is not None and result["enable"] == 1
              and result["configure"] == THREADS and not result["errors"]
              and result["handler kept"] and result["library kept"])
        failed += not ok
        if hung or result is None:
            why = f"still running after {TIMEOUT} s, killed" if hung else f"exit {run.returncode}, no result"
            print(f"run {number:2}: {why}  FAIL")
            if err:
                print(err.rstrip())
        else:
            print(f"run {number:2}: enable {result['enable']}, configure {result['configure']}, "
                  f"errors {len(result['errors'])}, handler kept {result['handler kept']}, "
                  f"library kept {result['library kept']}  {'ok' if ok else 'FAIL'}")
            for error in result["errors"][:3]:
                print(f"        {error}")
    if failed:
        print(f"race: FAIL: {failed} of {RUNS} runs")
        return 1
    print(f"race: PASS: {RUNS} runs of {THREADS} threads, each 1 enable, {THREADS} configures, no error")
    return 0


if __name__ == "__main__":
    sys.exit(main())
