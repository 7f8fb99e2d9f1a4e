# Thin wrapper around CMake presets. `make test` is what CI runs.
JOBS ?= $(shell nproc)
TSAN_ENV = TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1"
.PHONY: deps lint build build-integration build-asan build-tsan test test-tsan test-unit test-asan test-root test-web bench demo demo-desktop clean

deps:
	bash scripts/install-deps.sh

build: deps
	cmake --preset release -DTAVREN_INTEGRATION_TESTS_ONLY=OFF >/dev/null
	cmake --build --preset release -j $(JOBS)

# The release tree as CI builds it: its unit tests run under the sanitizers instead, so only the root,
# namespace and desktop tests are built here (`make build` brings the unit tests back).
build-integration: deps
	cmake --preset release -DTAVREN_INTEGRATION_TESTS_ONLY=ON >/dev/null
	cmake --build --preset release -j $(JOBS)

build-asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)

build-fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Each decoder of outside input under libFuzzer (ASan+UBSan) for about 30 s, two targets at a time.
fuzz: build-fuzz
	bash fuzz/run.sh

# ThreadSanitizer: only the unit tests are built (and run) in this tree; `make test` runs them too.
build-tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)

test-tsan: build-tsan
	$(TSAN_ENV) ctest --test-dir build/tsan -L unit --output-on-failure -j $(JOBS)

# The C++ tree's layout (clang-format), member names, and the static checks that find real faults
# (clang-tidy, over the folders scripts/lint.sh names and says why); about 3 CPU-minutes.
lint: deps
	bash scripts/lint.sh

# The style and static checks first (before the builds, so a violation fails in minutes), then the unit
# tests under ASan+UBSan and under ThreadSanitizer, then the root, namespace and desktop tests on the release
# build, then every fuzz target for a bounded time, then the web tests (eslint among them); last, a check
# that they left the machine's resolver files, daemon state and WireGuard sockets as they found them.
HOST_STATE := build/host-state.before
test: lint build-asan build-tsan build-integration build-fuzz
	bash scripts/host_state.sh save $(HOST_STATE)
	ctest --test-dir build/asan -L unit --output-on-failure -j $(JOBS)
	$(TSAN_ENV) ctest --test-dir build/tsan -L unit --output-on-failure -j $(JOBS)
	ctest --test-dir build/release --output-on-failure -j $(JOBS)
	bash fuzz/run.sh
	$(MAKE) test-web
	bash scripts/host_state.sh check $(HOST_STATE)

# Web interface: lint (eslint: floating promises, hooks, import cycles, the layering of src/), unit tests
# (vitest), then the built page driven by Debian's chromium, then (when the release build has Tavren) the
# sign-in round trip in the real window under Xvfb and, as root, the whole flow against the real daemon in
# the namespace bed; exit 77 from those means skipped.
TAVREN_BIN := build/release/desktop/Tavren
WEB_QT_OUT := build/release/desktop/test-output/web-qt
test-web: deps
	cd desktop/frontend && npm run lint && npm test && npm run build && npm run test:browser
	@if [ -x $(TAVREN_BIN) ]; then \
	  bash desktop/tests/run_under_xvfb.sh node $(WEB_QT_OUT)/sign-in --experimental-websocket \
	    desktop/frontend/browser/qt_sign_in_flow.mjs $(TAVREN_BIN) $(WEB_QT_OUT)/sign-in; rc=$$?; \
	  [ $$rc = 0 ] || [ $$rc = 77 ] || exit 1; \
	  if [ "$$(id -u)" = 0 ]; then \
	    bash desktop/frontend/browser/qt_tunnel_flow.sh $(CURDIR)/build/release $(WEB_QT_OUT)/tunnel; rc=$$?; \
	    [ $$rc = 0 ] || [ $$rc = 77 ] || exit 1; \
	  fi; \
	fi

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

# The demo's bed with Tavren on the current display (or under Xvfb, with a screenshot).
demo-desktop: build
	bash scripts/demo-desktop.sh

clean:
	rm -rf build
