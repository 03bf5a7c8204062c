# The two commands of the README: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_COMMON := -G Ninja -DCMAKE_CXX_COMPILER=g++-12 -DCMAKE_C_COMPILER=gcc-12

.PHONY: bootstrap build run install test test-build bench fuzz clean

bootstrap:
	@scripts/bootstrap

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DZORV_TESTS=OFF -DZORV_BENCH=ON

# The desktop program's updates: the address of its release manifest, its
# minisign public key (base64 of the .pub file's two lines) and the product web
# site's host, given on the command line, e.g.
#   make build ZORV_DESKTOP_UPDATE_ENDPOINT=https://zorvane.example/zorvane/updates/latest.json \
#     ZORV_DESKTOP_UPDATE_KEY="$$(base64 -w0 release.pub)" ZORV_DESKTOP_SITE_HOST=zorvane.example
# They are kept in the release tree's CMake cache; without them updates are off.
DESKTOP_SETTINGS := ZORV_DESKTOP_UPDATE_ENDPOINT ZORV_DESKTOP_UPDATE_KEY ZORV_DESKTOP_SITE_HOST
DESKTOP_GIVEN := $(foreach v,$(DESKTOP_SETTINGS),$(if $(filter command line environment,$(origin $(v))),'-D$(v)=$($(v))'))

build: bootstrap build/release/build.ninja
	$(if $(DESKTOP_GIVEN),cmake -S . -B build/release $(DESKTOP_GIVEN))
	cmake --build build/release -j $(JOBS) --target zorvane-server zorvane-desktop

# The desktop program, its server, launcher and icons under PREFIX (staged
# under DESTDIR when given): make install DESTDIR=/tmp/stage PREFIX=/usr
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install build/release --component desktop --prefix "$(PREFIX)"

run: build
	build/release/zorvane-server

build/test/build.ninja:
	cmake -S . -B build/test -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DCMAKE_BUILD_TYPE=Debug -DZORV_SANITIZE=ON -DZORV_TESTS=ON

test-build: bootstrap build/test/build.ninja
	cmake --build build/test -j $(JOBS)

# Every test: CTest (on SQLite and on a throw-away PostgreSQL cluster) and, beside
# it, the web interface's own tests and the browser journeys. scripts/test-all
# configures (through the rule above) and builds the tree itself, so each part
# starts as soon as what it needs is built.
test:
	started=$$EPOCHREALTIME && scripts/bootstrap && \
	  ZORV_INSTALL_SECONDS=$$(awk -v a="$$started" -v b="$$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }') \
	  JOBS=$(JOBS) scripts/test-all

# The import fuzz targets (libFuzzer, built with clang by the test build):
# the CSV and OFX readers, statement texts read with random profile patterns,
# PDF uploads and layout detection; each for FUZZ_SECONDS after replaying its
# seeds. New inputs are kept in the build tree, a crashing one is written
# beside them.
FUZZ_SECONDS ?= 600
FUZZ_DIR := build/test/backend/internal/imports
fuzz: test-build
	for t in csv:65536 ofx:65536 pdf_profile:65536 pdf_upload:262144 pdf_detect:65536; do \
	  r=$${t%%:*}; stem=$$(echo $$r | tr _ -); dict=backend/internal/imports/fuzz/$$r.dict; \
	  [ -f $$dict ] && dict=-dict=$$dict || dict=; \
	  $(FUZZ_DIR)/imports_$${r}_fuzzer -max_total_time=$(FUZZ_SECONDS) -max_len=$${t##*:} -timeout=20 \
	    -rss_limit_mb=4096 $$dict -artifact_prefix=$(FUZZ_DIR)/ \
	    $(FUZZ_DIR)/$$stem-fuzz-corpus backend/internal/imports/fuzz/$$stem-seeds || exit 1; \
	done

bench: bootstrap build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target benchmarks zorvane-server
	scripts/bench-all

clean:
	rm -rf build
