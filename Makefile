# The two commands of the README: `make test` and `make demo`.
PRESET ?= debug
BUILD  := build/$(PRESET)

.PHONY: deps configure build check tidy test quick demo demo-reset release deb package-check clean tsan fuzz

# What the preset needs: the demo only what builds and runs the server and
# the tools; the test builds the whole toolchain.
PROFILE_demo := build
PROFILE_package := package
deps:
	@bash scripts/install-deps.sh $(or $(PROFILE_$(PRESET)),test)

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET)

# What CI checks before the tests, cheapest first: the formatting of every
# source, the layering of the modules, then clang-tidy over src/ and tools/
# (it needs the compile commands of a configured tree, not a build).
check: deps
	@bash scripts/check-format.sh
	@python3 scripts/check-layers.py --self-test
	@python3 scripts/check-layers.py

# clang-tidy with the repository's .clang-tidy over src/ and tools/ (CI runs
# it after check; about seven minutes on two cores).
tidy: deps
	@cmake --preset tidy >/dev/null
	@bash scripts/check-tidy.sh build/tidy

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

# libFuzzer (clang): every fuzz target for FUZZ_SECONDS each, from its seeds;
# new inputs stay in the build tree, a crash stops with its input kept there.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS := framecutter rtsp_request devtree replay sip_datagram catalog linkage hevc rtsp_pull
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@for n in $(FUZZ_TARGETS); do \
	  d=build/fuzz/tests/fuzz/corpus_fuzz_$$n; mkdir -p $$d; echo "== fuzz_$$n, $(FUZZ_SECONDS) s"; \
	  build/fuzz/bin/fuzz_$$n $$d tests/fuzz/corpus/$$n -max_total_time=$(FUZZ_SECONDS) \
	    -artifact_prefix=build/fuzz/crash-$$n- >build/fuzz/fuzz_$$n.log 2>&1 || { tail -40 build/fuzz/fuzz_$$n.log; exit 1; }; \
	  grep -a "^Done" build/fuzz/fuzz_$$n.log; done

release:
	@$(MAKE) PRESET=release build

# Only what the demo runs: the server, the TS packer and the tools (the demo
# preset leaves the test suites and benchmarks out, and installs no test
# packages). run/demo stays between runs; demo-reset starts it afresh.
demo:
	@$(MAKE) --no-print-directory PRESET=demo build
	@bash scripts/demo.sh build/demo/bin

demo-reset:
	rm -rf run/demo

# The Debian package; its path is the last line printed.
deb:
	@$(MAKE) --no-print-directory PRESET=package build
	@cd build/package && cpack -G DEB >cpack.log 2>&1 || { cat cpack.log; exit 1; }
	@ls -1 build/package/package/dozivo_*.deb | tail -n1 | xargs realpath

# Builds the package, installs it on this machine (root), runs the installed
# server as the unit would and checks it end to end, then purges it.
package-check:
	@bash scripts/package-check.sh

clean:
	rm -rf build run
