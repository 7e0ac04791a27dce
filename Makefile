# The two commands of the README: `make test` and `make demo`.
PRESET ?= debug
BUILD  := build/$(PRESET)

.PHONY: deps configure build test quick demo release clean tsan

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# The concurrency suites run under ThreadSanitizer first, then every suite
# under ASan+UBSan. The integration suites run real processes on a shared
# machine: a test that failed is run once more on its own, after the rest;
# its first failure stays in the output above, and it must pass then.
test: build
	@$(MAKE) --no-print-directory tsan
	@ctest --preset $(PRESET) || { echo "== running the failed tests once more, alone =="; \
	  ctest --preset $(PRESET) --rerun-failed -j1; }

# The fast loop for developers: skips the tests labelled slow.
quick: build
	@ctest --preset quick

# The concurrency-heavy suites again under ThreadSanitizer.
TSAN_TARGETS := test_livestream test_loopback test_mediasend test_listener_limits test_netserver_io test_sip_link \
                test_replay_devices test_linkage_server test_tvwall_service
tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan --target $(TSAN_TARGETS)
	@ctest --preset tsan -L concurrency

release:
	@$(MAKE) PRESET=release build

# Only what the demo runs: the server, the TS packer and the tools (the demo
# preset leaves the test suites and benchmarks out).
demo:
	@$(MAKE) --no-print-directory PRESET=demo build
	@bash scripts/demo.sh build/demo/bin

clean:
	rm -rf build run
