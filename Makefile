# The two entry points of the README: `make run` and `make test`.
# Both install what they need first (scripts/install-deps.sh).

JOBS ?= $(shell nproc)
BUILD_DIR ?= build
TEST_BUILD_DIR ?= build-test
STAND_IN_MCP_DIR := $(CURDIR)/tests/fakes/mcp-server

.PHONY: deps build run test test-cpp test-ui bench fuzz clean

deps:
	@./scripts/install-deps.sh

# The program as a user builds it. WERROR=ON makes our own warnings errors,
# as CI builds it (.ci/run); a user's compiler may warn where ours does not.
WERROR ?= OFF

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUZO_BUILD_TESTS=OFF -DRUZO_BUILD_BENCH=OFF -DRUZO_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@if [ -x $(BUILD_DIR)/ruzo-vuzuz ]; then \
	  ZOVA_AGENT_MCP_DIR="$${ZOVA_AGENT_MCP_DIR:-$(STAND_IN_MCP_DIR)}" $(BUILD_DIR)/ruzo-vuzuz; \
	else \
	  echo "Built the libraries; the desktop program is not part of this build yet."; \
	fi

test: deps
	@./scripts/run-tests.sh

# libFuzzer builds in build-fuzz, then each target for FUZZ_SECONDS (300),
# FUZZ_JOBS side by side (1); crash inputs land in fuzz/crashes/. Only this
# target installs clang and libFuzzer.
fuzz:
	@./scripts/install-deps.sh --fuzz
	@./scripts/fuzz.sh

# Release build in build-bench, then every figure against the bare baseline.
bench: deps
	@python3 bench/run.py

clean:
	rm -rf $(BUILD_DIR) $(TEST_BUILD_DIR) build-fuzz
