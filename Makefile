# make run       installs what building and running needs, builds the bridge and the desktop
#                program, and starts the bridge headless (extra flags: make run ARGS="-port 8080")
# make test      installs what the tests need besides, builds the sanitizer test build (with the
#                test hooks) and runs every test (make test-build, then make test-run)
# make test-tsan builds the tests labelled tsan under ThreadSanitizer and runs them
#                (make tsan-build, then make tsan-run)
# make bench     builds the benchmarks and prints their figures

BUILD_REL  ?= build/release
BUILD_TEST ?= build/test
BUILD_TSAN ?= build/tsan
JOBS       ?= $(shell nproc)
# Most tests wait on their programs, browsers and peers rather than compute: a few more of them
# than there are cores keep a small machine busy (and the tests hold under that load). A page
# test's browser, a stall limit or an install keeps well under a core busy, so four more than
# the cores (six on two) fill the time that they wait.
TEST_JOBS  ?= $(shell n=$$(nproc); echo $$(( n + 4 > 6 ? n + 4 : 6 )))
ARGS       ?=

.PHONY: all bootstrap bootstrap-run build run test test-build test-run test-tsan tsan-build \
        tsan-run bench clean

all: build

bootstrap-run:
	@scripts/bootstrap run

bootstrap:
	@scripts/bootstrap test

build: bootstrap-run
	cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF -DQV_TEST_HOOKS=OFF
	cmake --build $(BUILD_REL) -j $(JOBS) --target quorvane-bridge
	@if ninja -C $(BUILD_REL) -t targets all 2>/dev/null | grep -q '^quorvane-desktop:'; then \
	  cmake --build $(BUILD_REL) -j $(JOBS) --target quorvane-desktop; fi

run: build
	$(BUILD_REL)/services/bridge/quorvane-bridge -headless $(ARGS)

# The test peers' npm installs mostly wait on the network: they run beside the compile (into
# peers-install.log), and the test run's own install fixtures then find them done. A failed one is
# tried again, and reported, by the test run.
test: test-build
	$(MAKE) --no-print-directory test-run

# Both sanitizer builds use clang where scripts/bootstrap installed it: it compiles this code in
# little more than half of g++'s time, which counts on a small machine, and the ASan build then
# links the fuzz targets from its own objects. g++ stays the compiler of the
# release build, the program as it ships.
SAN_CC     ?= $(shell command -v clang-19 2>/dev/null)
SAN_CXX    ?= $(shell command -v clang++-19 2>/dev/null)
SAN_COMPILERS = $(if $(and $(SAN_CC),$(SAN_CXX)),-DCMAKE_C_COMPILER=$(SAN_CC) -DCMAKE_CXX_COMPILER=$(SAN_CXX))
# The sanitizer builds batch each program's files into unity compiles of UNITY_BATCH files: the
# headers they share are then parsed once per batch (UNITY_BATCH=0 turns batching off).
UNITY_BATCH ?= 8
SAN_UNITY  = $(if $(filter-out 0,$(UNITY_BATCH)),-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=$(UNITY_BATCH),-DCMAKE_UNITY_BUILD=OFF)
test-build: bootstrap
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=address -DQV_BUILD_BENCH=OFF -DQV_TEST_HOOKS=ON $(SAN_COMPILERS) $(SAN_UNITY)
	ctest --test-dir $(BUILD_TEST) -R '_peers_install$$' -j 5 >$(BUILD_TEST)/peers-install.log 2>&1 & \
	  installs=$$!; cmake --build $(BUILD_TEST) -j $(JOBS); built=$$?; wait $$installs; exit $$built

test-run:
	ctest --test-dir $(BUILD_TEST) --output-on-failure -j $(TEST_JOBS)

# Only the tests labelled tsan (and what they need) are built under ThreadSanitizer.
TSAN_COMPILERS = $(SAN_COMPILERS)
test-tsan: tsan-build
	$(MAKE) --no-print-directory tsan-run

tsan-build: bootstrap
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=thread -DQV_BUILD_BENCH=OFF -DQV_TEST_HOOKS=OFF $(TSAN_COMPILERS) $(SAN_UNITY)
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target $$(ctest --test-dir $(BUILD_TSAN) -N -L tsan | sed -n 's/^ *Test *#[0-9]*: *//p')

tsan-run:
	ctest --test-dir $(BUILD_TSAN) --output-on-failure -j $(TEST_JOBS) -L tsan

bench: bootstrap build
	cmake -S . -B $(BUILD_REL) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON -DQV_TEST_HOOKS=OFF
	cmake --build $(BUILD_REL) -j $(JOBS)
	$(BUILD_REL)/bench/envelope_bench
	$(BUILD_REL)/bench/auth_request_bench
	$(BUILD_REL)/bench/console_request_bench
	$(BUILD_REL)/bench/run_fanout_bench
	$(BUILD_REL)/bench/store_append_bench
	$(BUILD_REL)/bench/provider_bench
	$(BUILD_REL)/bench/acp_bench
	$(BUILD_REL)/bench/codex_bench
	$(BUILD_REL)/bench/discovery_bench
	$(BUILD_REL)/bench/extract_bench
	$(BUILD_REL)/bench/gateway_bench
	bench/relay_bench.sh $(BUILD_REL)
	$(BUILD_REL)/bench/relay_probe_bench
	bench/startup.sh $(BUILD_REL)/services/bridge/quorvane-bridge
	node bench/terminal_throughput.mjs $(BUILD_REL)/services/bridge/quorvane-bridge
	node bench/console_load.mjs $(BUILD_REL)/services/bridge/quorvane-bridge
	@if [ -x $(BUILD_REL)/services/bridge/quorvane-desktop ] && [ -x $(BUILD_REL)/bench/window_rows_poller ]; then \
	  bench/desktop_rows.sh $(BUILD_REL)/services/bridge/quorvane-desktop; \
	else echo "desktop rows: skipped (no desktop program or window poller in $(BUILD_REL))"; fi
	node bench/console_views.mjs $(BUILD_REL)/services/bridge/quorvane-bridge
	node bench/preview_memory.mjs $(BUILD_REL)/services/bridge/quorvane-bridge

clean:
	rm -rf build
