"""Shared fixtures: fresh interpreters, the installed module, fake libraries."""
import ctypes
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import plume

ROOT = Path(__file__).resolve().parent.parent
STANDIN_DIR = ROOT / "stand-ins" / "folioscope"
FAKELIB_DIR = Path(os.environ.get("PLUME_FAKELIB_DIR", ROOT / "build" / "release" / "tests" / "fakelib"))
PLUME_FILE = Path(plume.__file__)
REAL_LIBRARY = PLUME_FILE.parent / "xqdochandler.so"


# ---------------------------------------------------------------------------
# Fresh interpreters


def run_python(code, *, path=(), flags=(), cwd=None, timeout=60):
    """Runs `code` in a fresh interpreter without site-packages, with only
    `path` (and the standard library) importable. Returns the completed
    process; its stdout and stderr are text."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env["PYTHONPATH"] = os.pathsep.join(str(p) for p in path)
    return subprocess.run(
        [sys.executable, "-S", *flags, "-c", textwrap.dedent(code)],
        env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout,
    )


def check_python(code, **kwargs):
    """run_python that must succeed; returns its stdout."""
    done = run_python(code, **kwargs)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    return done.stdout


def place_plume(directory, *, library=None, package=None):
    """Copies the built extension into `directory` (or into the package
    `package` under it) and, when `library` is given, that file beside it as
    xqdochandler.so. Returns the directory that holds the extension."""
    target = Path(directory)
    if package:
        target = target / package
    target.mkdir(parents=True, exist_ok=True)
    if package:
        (target / "__init__.py").touch()
    shutil.copy(PLUME_FILE, target / PLUME_FILE.name)
    if library is not None:
        shutil.copy(library, target / "xqdochandler.so")
    return target


@pytest.fixture
def plume_dir(tmp_path):
    """A directory holding a copy of the extension and nothing else."""
    return place_plume(tmp_path / "site")


# ---------------------------------------------------------------------------
# The module in this process


@pytest.fixture
def module():
    """The imported plume module; every change a test makes to its namespace
    is undone afterwards."""
    saved = dict(plume.__dict__)
    yield plume
    plume.__dict__.clear()
    plume.__dict__.update(saved)


# ---------------------------------------------------------------------------
# Fake document-handler libraries


class FakeRecord(ctypes.Structure):
    """Mirror of the fake library's FakeRecord: what reached it."""

    _fields_ = [
        ("enable_calls", ctypes.c_int),
        ("configure_calls", ctypes.c_int),
        ("enable_context", ctypes.c_void_p),
        ("enable_locale", ctypes.c_void_p),
        ("enable_handler_cell", ctypes.c_void_p),
        ("enable_errmess_cell", ctypes.c_void_p),
        ("enable_handler_cell_on_entry", ctypes.c_void_p),
        ("enable_errmess_cell_on_entry", ctypes.c_void_p),
        ("configure_context", ctypes.c_void_p),
        ("configure_handler", ctypes.c_void_p),
        ("configure_name", ctypes.c_int),
        ("configure_value", ctypes.c_int),
        ("configure_errmess_cell", ctypes.c_void_p),
        ("configure_errmess_cell_on_entry", ctypes.c_void_p),
        ("enable_locale_text", ctypes.c_char * 64),
    ]


class FakeLibrary:
    """A private copy of a fake library, loaded at `path`. Loading the same
    path again (as plume does) gives the same library, so what is set here
    applies to plume's calls too."""

    def __init__(self, path):
        self.path = Path(path)
        self.lib = ctypes.CDLL(str(self.path))
        self.record = FakeRecord.in_dll(self.lib, "fake_record")
        self.lib.fake_set_enable.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
        self.lib.fake_set_configure.argtypes = [ctypes.c_int, ctypes.c_char_p]

    def answer_enable(self, code=0, text=None, handler=None, delay_ms=0):
        self.lib.fake_set_enable(code, text, handler, delay_ms)

    def answer_configure(self, code=0, text=None):
        self.lib.fake_set_configure(code, text)


def make_fake(directory, variant="fake_xqdochandler", name="xqdochandler.so"):
    """Copies a fake library variant into `directory` under `name` (a new
    file, so a fresh library with its own state) and loads it."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    target = directory / name
    shutil.copy(FAKELIB_DIR / f"{variant}.so", target)
    return FakeLibrary(target)


@pytest.fixture
def fake(tmp_path):
    """A fresh fake library (both functions), not yet known to plume."""
    return make_fake(tmp_path / "fake")


@pytest.fixture
def loaded_fake(module, fake):
    """A fresh fake library in `g_xqdochandler`, as after a set-up call's load."""
    module.g_xqdochandler = fake.lib
    return fake
