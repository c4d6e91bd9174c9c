# Quick start: `make demo` imports the module and trains a small network on
# generated data, `make test` runs every test, `make sanitize` runs them all
# in a sanitizer build. Each installs what is missing and builds first: the
# demo only the module and its own program, the others everything.

BUILD_DIR ?= build
PYTHON := /usr/bin/python3
JOBS ?= $(shell nproc)

.PHONY: deps configure build build-demo test sanitize demo clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) > /dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The module and the demo program alone: the test programs are most of a
# full build and the demo needs none of them.
build-demo: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target _velmora velmora_demo

test: build
	@BUILD_DIR=$(BUILD_DIR) PYTHON=$(PYTHON) bash scripts/run-tests.sh

# Builds with AddressSanitizer and UndefinedBehaviorSanitizer in build-asan
# and runs every test there, then feeds damaged copies of every saved form to
# the Python loaders for FUZZ_SECONDS (60), then sweeps every bound call on
# live instances with wrong arguments (one and two at once), out of order and
# with bad paths, and checks answers: one per row, ids as given, stateful
# programs against a shadow (refused calls included), no NaN returned, calls
# back during training, numbers as other tools write them, no source read
# past its end, first calls from several threads of a new interpreter, and
# answers under the baseline and widest instruction sets;
# passes only without any sanitizer report, crash, or slow or oversized case,
# nor a message that shows the internals, nor a wrong answer.
sanitize: deps
	@JOBS=$(JOBS) bash scripts/sanitize.sh

demo: build-demo
	@PYTHONPATH=$(BUILD_DIR)/python $(PYTHON) examples/demo.py
	@$(BUILD_DIR)/velmora_demo

clean:
	rm -rf $(BUILD_DIR)
