# Thin wrapper around CMake presets. `make test` is what CI runs.
JOBS ?= $(shell nproc)
.PHONY: deps build build-asan test test-unit test-asan test-root test-web bench demo clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

# Unit tests under ASan+UBSan, then the whole suite (root and namespace tests included) on the release build.
test: build-asan build
	ctest --test-dir build/asan -L unit --output-on-failure -j $(JOBS)
	ctest --test-dir build/release --output-on-failure -j $(JOBS)
	$(MAKE) test-web

# Web interface: unit tests (vitest), then the built page driven by Debian's chromium.
test-web: deps
	cd desktop/frontend && npm test && npm run build && npm run test:browser

test-unit: build
	ctest --test-dir build/release -L unit --output-on-failure -j $(JOBS)

test-root: build
	ctest --test-dir build/release -L root --output-on-failure

bench: deps
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)
	bash bench/run.sh

demo: build
	bash scripts/demo.sh

clean:
	rm -rf build
