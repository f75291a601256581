# make test: install what is missing, build Debug with AddressSanitizer and
#            UBSan (with clang, which compiles this tree in half GCC's
#            time), run every test (among them every fuzz target on its
#            seeds); then build the programs that look for secrets in freed
#            memory with GCC as the release program is built (optimized, every
#            warning an error) and run them (the build users run must wipe
#            too, and the optimizer moves memory); then build the runtime's
#            tests and the diagnosis page's tests with ThreadSanitizer and run
#            them (threads racing each other).
# make fuzz: install what is missing, link the fuzz targets with libFuzzer
#            from the sanitizer test build's objects and run a short campaign
#            of each (scripts/run-fuzzers).
# make run:  install what is missing, build Release, run the agent against the
#            gateway double with the demo commands.
# make bench: install what is missing, build the benchmarks in Release, run
#            them (figures beside goals; a missed goal does not fail).
# make test-installed: build Release, make a minimal Debian 12 machine from
#            Debian's packages, boot it on bookworm's and bookworm-backports'
#            kernels with systemd, install the agent by packaging/README.md's
#            block and check the service (scripts/test-installed-vm; root).
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
RELEASE_DIR := build/release
BENCH_DIR := build/bench
THREAD_DIR := build/tsan
THREAD_TESTS := base/runtime/vesk_runtime_tests host-agent/doctor-server/vesk_doctor_server_tests
SECRET_MEMORY_TESTS := client-core/tray/vesk_tray_tests client-core/password-consent/vesk_password_consent_tests \
  client-core/secrets/vesk_secrets_tests client-core/grid-identity/vesk_grid_identity_tests
AGENT := $(RELEASE_DIR)/host-agent/vesk-drovane-host-agent-nq

.PHONY: deps test fuzz run bench test-installed configure-test build-test build-release build-bench check-bench test-secret-memory test-threads clean

deps:
	./scripts/install-deps

# The test build shares one precompiled header (VESK_PCH), compiles its
# libraries and test programs a few sources at a time (VESK_UNITY) and leaves
# out the benchmarks, which make bench builds in a folder of its own. It is also the
# fuzz build: its libraries carry libFuzzer's coverage instrumentation
# (VESK_BUILD_FUZZERS), so make fuzz only links its targets from these
# objects.
configure-test: deps
	cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DVESK_SANITIZE=ON -DVESK_MODULE_ROOT_KEY_FROM_ENV=ON \
	  -DVESK_PCH=ON -DVESK_UNITY=ON -DVESK_BUILD_BENCH=OFF -DVESK_BUILD_FUZZERS=ON

build-test: configure-test
	cmake --build $(ASAN_DIR) -j $(JOBS)

# A coroutine or a callback that still reads a frame which has returned (a
# reference parameter bound to the caller's temporary, a test's local that a
# server thread answers with) is reported, not read by luck:
# detect_stack_use_after_return keeps returned frames poisoned.
# Each test suite is one ctest test (cmake/vesk_test_suites.cmake). A suite
# ends within ten minutes (the longest takes about three on two loaded
# processors) or fails by name: ctest waits for a test's output to close,
# so one that hangs, or leaves behind a process holding its output, would
# otherwise hold its slot until CI's own time runs out.
test: build-test
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) test-secret-memory
	$(MAKE) test-threads

# FUZZ_ARGS names targets (json payloads ...); FUZZ_SECONDS and
# FUZZ_TARGET_SECONDS set the time (scripts/run-fuzzers).
fuzz: configure-test
	BUILD_DIR=$(ASAN_DIR) JOBS=$(JOBS) ./scripts/run-fuzzers $(FUZZ_ARGS)

# Only the secret-memory programs, built in the release folder with the
# release program's flags (GCC, optimized for size across the whole program,
# no debug information: what they look at is the code users run, not a
# debugger's view of it) and every warning an error. This is the one GCC
# build of the tests; it shares its libraries' objects with the release
# program, which CI builds next in the same folder (`make build-release
# VESK_WERROR=ON` in .ci/run) and which then keeps -Werror until told
# otherwise.
test-secret-memory: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=ON -DVESK_WERROR=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(notdir $(SECRET_MEMORY_TESTS))
	set -e; for t in $(SECRET_MEMORY_TESTS); do $(RELEASE_DIR)/$$t; done

# Only the runtime's tests and the diagnosis page's tests, once more under
# ThreadSanitizer in a build folder of their own: the runtime's primitives
# and the page's connections are completed from many threads at once, and a
# race between them shows here as a report, not as a crash now and then.
# Only these two programs are built, to keep CI's time.
test-threads: deps
	cmake -S . -B $(THREAD_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DVESK_BUILD_BENCH=OFF \
	  -DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(THREAD_DIR) -j $(JOBS) --target $(notdir $(THREAD_TESTS))
	set -e; for t in $(THREAD_TESTS); do \
	  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan-suppressions" \
	  $(THREAD_DIR)/$$t; done

# The agent and the gateway double that `run` starts it against (the
# double lives in the test tree, so the test tree is configured, but only
# these two programs are built). VESK_WERROR=ON makes every warning an
# error (CI); the build folder keeps the choice until told otherwise.
build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=ON \
	  $(if $(VESK_WERROR),-DVESK_WERROR=$(VESK_WERROR))
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target vesk-drovane-host-agent-nq vesk_fake_gateway_program vesk_fake_sidecar

run: build-release
	AGENT=$(AGENT) ./scripts/run-example

# Root is checked before the build, which it would otherwise follow.
test-installed:
	./scripts/test-installed-vm --check-root
	$(MAKE) build-release
	./scripts/test-installed-vm

# The benchmarks use the test tree's local servers, so this build keeps the
# tests configured but builds only the benchmark programs. Its agent takes
# the module root key from the environment, as the tests' build does: the
# dev-light benchmarks arm lanes with a watch module signed by a key of
# their own. Nobody installs from this folder; the release build keeps the
# option off.
build-bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_BUILD_TESTS=ON -DVESK_BUILD_BENCH=ON \
	  -DVESK_MODULE_ROOT_KEY_FROM_ENV=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target benches

# CI compiles every benchmark's sources in the release folder, with the
# release program's flags (and, with VESK_WERROR=ON, every warning an
# error), so a change that breaks a benchmark fails CI instead of rotting
# until the next make bench. Only the objects: linking each benchmark with
# link-time optimisation would cost minutes of CI's time for what the
# compile already shows.
check-bench: build-release
	set -e; objects=$$(ninja -C $(RELEASE_DIR) -t targets all | sed -n 's|^\(bench/[^:]*\.o\):.*|\1|p'); \
	  test -n "$$objects" || { echo "check-bench: the release folder holds no benchmark source" >&2; exit 1; }; \
	  ninja -C $(RELEASE_DIR) -j $(JOBS) $$objects

# BENCH_ARGS picks sections and forms, e.g. make bench BENCH_ARGS="--long agent".
bench: build-bench
	BUILD_DIR=$(BENCH_DIR) ./scripts/bench $(BENCH_ARGS)

clean:
	rm -rf build
