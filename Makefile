# Development commands. Everything lives in .venv, made from CPython 3.10
# (PYTHON if set, else python3.10 on PATH, else pyenv's 3.10).
VENV := .venv
PY := $(VENV)/bin/python
BUILD := build
FAKELIB_DIR := $(CURDIR)/$(BUILD)/release/tests/fakelib

.PHONY: demo test install clean

$(VENV)/.ready:
	"$$(tools/find-python)" -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet pytest scikit-build-core cmake ninja
	touch $@

# plume and its document-handler library, built into the venv together with
# the test-only fake libraries (left in the build tree), and the folioscope
# stand-in.
install: $(VENV)/.ready
	$(PY) -m pip install --quiet ./stand-ins/folioscope
	$(PY) -m pip install --quiet --no-build-isolation \
	  -Cbuild-dir=$(BUILD)/release -Ccmake.define.PLUME_TEST_LIBS=ON .

demo: install
	$(PY) examples/demo.py

test: install
	PLUME_FAKELIB_DIR=$(FAKELIB_DIR) $(PY) -m pytest -q tests

clean:
	rm -rf $(BUILD) $(VENV)
