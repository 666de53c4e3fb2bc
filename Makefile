# The two commands: `make demo` and `make test`.
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
REL_DIR := build/release
CMAKE_FLAGS := -G Ninja -Wno-dev

.PHONY: all demo test tsan bootstrap build-release build-asan bench fuzz-smoke format clean

all: build-release

bootstrap:
	@scripts/bootstrap

build-release: bootstrap
	@cmake -S . -B $(REL_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSRX_TESTS=OFF -DTSRX_BENCH=OFF >/dev/null
	@cmake --build $(REL_DIR) -j $(JOBS)

build-asan: bootstrap
	@cmake -S . -B $(ASAN_DIR) $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTSRX_SANITIZE=ON -DTSRX_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)

test: build-asan
	@cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The threaded code under ThreadSanitizer: sync primitives, sessions, servers.
tsan: bootstrap
	@cmake -S . -B build/tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Debug -DTSRX_TSAN=ON -DTSRX_BENCH=OFF >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target test_platform test_session test_refserver test_tsrxp32_store tsrx-refserver
	@cd build/tsan && ctest --output-on-failure -j $(JOBS) -L 'platform|session|refserver|store' --timeout 300

demo: build-release
	@scripts/demo $(REL_DIR)

bench: bootstrap
	@cmake -S . -B build/bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DTSRX_TESTS=OFF -DTSRX_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*/bench_*; do [ -x "$$b" ] && "$$b"; done

fuzz-smoke: bootstrap
	@CC=clang CXX=clang++ cmake -S . -B build/fuzz $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTSRX_SANITIZE=ON -DTSRX_FUZZ=ON -DTSRX_TESTS=OFF -DTSRX_BENCH=OFF >/dev/null
	@cmake --build build/fuzz -j $(JOBS)
	@scripts/fuzz-smoke build/fuzz

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf build
