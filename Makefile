# The two entry points of the README: `make run` and `make test`.
# Both install what is missing (scripts/install-deps.sh), then build.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# CI builds with warnings as errors.
ifneq ($(CI),)
CMAKE_FLAGS += -DCORVANTH_WERROR=ON
endif

.PHONY: all deps build run test interop-deps bench sanitize fuzz demo clean deb

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/corvanth $(ARGS)

test: build interop-deps
	cmake -S . -B $(BUILD)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The interop tests' npm packages, pinned by tests/interop/package-lock.json.
interop-deps: deps
	cd tests/interop && npm ci --no-audit --no-fund --loglevel=error

# The Debian package, built with dpkg-buildpackage from a copy of the
# sources: build-deb/corvanth_<version>_amd64.deb.
deb: deps
	bash scripts/build-deb.sh build-deb

# A first run without a model or a key: two stand-in servers and a few
# requests. The stand-ins use Node's own modules only: no npm install.
demo: build
	bash scripts/demo.sh $(BUILD)

# Micro-benchmarks (Google Benchmark), Release build in build-bench.
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANTH_BENCH=ON -DCORVANTH_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	./build-bench/bench/bench_chat_request
	./build-bench/bench/bench_routing

# Unit, process and service tests under AddressSanitizer + UndefinedBehavior-
# Sanitizer, then every service test under ThreadSanitizer (clang-16).
SAN_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTH_WERROR=ON
sanitize: deps
	CXX=clang++-16 cmake -S . -B build-asan $(SAN_FLAGS) -DCORVANTH_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	ctest --test-dir build-asan --output-on-failure -j $(JOBS) -E 'interop|package'
	CXX=clang++-16 cmake -S . -B build-tsan $(SAN_FLAGS) -DCORVANTH_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) --target service_tests
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -L service

# libFuzzer targets, built with clang into build-fuzz; FUZZ_SECONDS each.
FUZZ_SECONDS ?= 60
fuzz: deps
	CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTH_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-fuzz build-bench build-asan build-tsan build-deb
