# Two entry points: `make run` and `make test`.  Both first install what
# is missing (scripts/setup.sh): `make run` only what building the server
# and the load tool and loading words need, `make test` everything.
BUILD      := build
SAN_BUILD  := build-san
FUZZ_BUILD := build-fuzz
JOBS       ?= $(shell nproc)
CTEST_ARGS ?=
export CTEST_ARGS

.PHONY: setup setup-run build build-san run test test-release test-san bench fuzz soak clean

setup:
	@./scripts/setup.sh

setup-run:
	@./scripts/setup.sh run

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=ON -DMORVANE_WERROR=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-san: setup
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON -DMORVANE_TESTS=ON -DMORVANE_WERROR=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)

# Builds only the server and the load tool, then starts the server on
# 127.0.0.1:4657, or with the options in ARGS (make run ARGS="--port 5000").
# ARGS is taken from make's command line only, never from the environment.
# A build directory configured before keeps its settings (tests included
# or not).
ARGS :=

run: setup-run
	@test -f $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVANE_TESTS=OFF >/dev/null
	cmake --build $(BUILD) -j $(JOBS) --target morvane morvane-load
	./$(BUILD)/morvane $(ARGS)

# Each ends with one summary per build; any failure makes the status non-zero.
test-release: build
	@./scripts/run-tests.sh $(JOBS) $(BUILD)

test-san: build-san
	@./scripts/run-tests.sh $(JOBS) $(SAN_BUILD)

test: build build-san
	@./scripts/run-tests.sh $(JOBS) $(BUILD) $(SAN_BUILD)

# The long soak of the release binary (about two minutes on eight cores);
# not part of `make test`.
soak: build
	./$(BUILD)/tests/e2e/soak_tests

FUZZ_SECONDS ?= 60

# The request decoder under libFuzzer, for a bounded time.
fuzz: setup
	FUZZ_BUILD=$(FUZZ_BUILD) ./fuzz/run.sh $(FUZZ_SECONDS)

# The fuzzer's working corpus and crash files (fuzz-out/) are findings, not
# build output: they stay.
clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
