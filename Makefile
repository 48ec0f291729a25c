# Development commands. Everything lives in .venv, made from CPython 3.10
# (PYTHON if set, else python3.10 on PATH, else pyenv's 3.10), with the tools
# pinned in tools/requirements-dev.txt.
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
FAKELIB_DIR := $(CURDIR)/$(BUILD)/release/tests/fakelib

# The sanitizer build: its own venv and build tree.
ASAN_VENV := .venv-asan
ASAN_PY := $(ASAN_VENV)/bin/python
ASAN_BUILD := $(BUILD)/asan

.PHONY: demo test install clean install-asan test-asan bench soak race valgrind

$(VENV)/.ready $(ASAN_VENV)/.ready: tools/requirements-dev.txt
	"$$(tools/find-python)" -m venv $(@D)
	$(@D)/bin/python -m pip install --quiet -r tools/requirements-dev.txt
	touch $@

# plume and its document-handler library, built into the venv together with
# the test-only fake libraries (left in the build tree), and the folioscope
# stand-in.
install: $(VENV)/.ready
	$(PY) -m pip install --quiet --no-build-isolation ./stand-ins/folioscope
	$(PY) -m pip install --quiet --no-build-isolation \
	  -Cbuild-dir=$(BUILD)/release -Ccmake.define.PLUME_TEST_LIBS=ON .

demo: install
	$(PY) examples/demo.py

test: install
	PLUME_FAKELIB_DIR=$(FAKELIB_DIR) $(PY) -m pytest -q tests

# plume, its library and the fake libraries built with AddressSanitizer and
# UndefinedBehaviorSanitizer, installed into .venv-asan.
install-asan: $(ASAN_VENV)/.ready
	$(ASAN_PY) -m pip install --quiet --no-build-isolation ./stand-ins/folioscope
	$(ASAN_PY) -m pip install --quiet --no-build-isolation \
	  -Cbuild-dir=$(ASAN_BUILD) -Ccmake.define.PLUME_TEST_LIBS=ON \
	  -Ccmake.define.PLUME_SANITIZE=ON .

# The whole test suite under the sanitizers; fails on any report, also one
# from a subprocess.
test-asan: install-asan
	tools/test-asan $(ASAN_VENV) $(CURDIR)/$(ASAN_BUILD)/tests/fakelib -q tests

# Per-call cost against the same steps in Python and the inline ctypes floor.
bench: install
	$(PY) bench/bench.py

# Memory growth over many calls of every path.
soak: install
	PLUME_FAKELIB_DIR=$(FAKELIB_DIR) $(PY) tools/soak.py

# Threads racing into the first set-up call of fresh processes.
race: install
	PLUME_FAKELIB_DIR=$(FAKELIB_DIR) $(PY) tools/race.py

# The example program under valgrind's memcheck.
valgrind: install
	tools/valgrind-demo.sh $(PY)

clean:
	rm -rf $(BUILD) $(VENV) $(ASAN_VENV) stand-ins/folioscope/build stand-ins/folioscope/folioscope.egg-info
