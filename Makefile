# Two entry points: `make run` and `make test`.  Both first install what
# is missing (scripts/setup.sh).
BUILD     := build
SAN_BUILD := build-san
JOBS      ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: setup build build-san run test test-release test-san bench fuzz soak clean

setup:
	@./scripts/setup.sh

build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

build-san: setup
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DMORVANE_SANITIZE=ON >/dev/null
	cmake --build $(SAN_BUILD) -j $(JOBS)

run: build
	./$(BUILD)/morvane

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-san: build-san
	cd $(SAN_BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test: test-release test-san

# The long soak of the release binary (about two minutes on eight cores);
# not part of `make test`.
soak: build
	./$(BUILD)/tests/e2e/soak_tests

FUZZ_SECONDS ?= 60

# The request decoder under libFuzzer, for a bounded time.
fuzz: setup
	./fuzz/run.sh $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
