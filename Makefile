# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_CXX_COMPILER=g++-12 -DCMAKE_C_COMPILER=gcc-12

.PHONY: bootstrap build run test test-build bench clean

bootstrap:
	@scripts/bootstrap

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=OFF -DZORV_BENCH=ON

build: bootstrap build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target zorvane-server

run: build
	build/release/zorvane-server

build/test/build.ninja:
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON -DZORV_TESTS=ON

test-build: bootstrap build/test/build.ninja
	cmake --build build/test -j $(JOBS)

# Every test: CTest (on SQLite and on a throw-away PostgreSQL cluster), then the
# web interface's own tests and the browser journeys when the interface exists.
test: test-build
	scripts/test-all

bench: bootstrap build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target benchmarks zorvane-server
	scripts/bench-all

clean:
	rm -rf build
