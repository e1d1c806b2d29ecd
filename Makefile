# make run   - install what is missing, build, prepare build/demo, run the daemon there
# make test  - install what is missing, build, run every test
# make sanitize - the whole suite built with AddressSanitizer and UBSan
# make fuzz  - every libFuzzer target (clang, in build-fuzz) for FUZZ_SECONDS each (default 180)
# make tsan  - the suites of the concurrent parts built with ThreadSanitizer (build-tsan)
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
# Only these targets when set, e.g. FUZZ_TARGETS="central_frame_fuzz broker_reply_fuzz".
FUZZ_TARGETS ?=
TSAN_BUILD ?= build-tsan
# The concurrent parts: polling turn and control calls (core, driver), the
# threshold engine, the cache, the sessions (comm), the DI/AI refresh (serial),
# and the driver manager published to RPC calls already running. A suite
# "<program>:<filter>" runs only the tests the GoogleTest filter selects: the
# other RPC tests measure resident memory, which ThreadSanitizer inflates, or
# stop a server that libthrift is still setting up.
TSAN_SUITES ?= core_tests driver_tests threshold_tests cache_tests comm_tests serial_tests \
  rpc_tests:RpcHandler.DeviceControlReachesTheDriverManagerPublishedWhileCallsAreRunning
CCACHE := $(shell command -v ccache 2>/dev/null)
LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)

.PHONY: deps configure build run test sanitize fuzz tsan clean demo

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LAUNCHER) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

demo: build
	./scripts/make-demo.sh $(BUILD)

# The daemon in the foreground with a simulated field meter and memcached
# (started when none answers on 127.0.0.1:11211); Ctrl-C stops all three.
run: build
	./scripts/make-demo.sh $(BUILD) run

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

sanitize: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAV_SANITIZE=ON -DTAV_BUILD_BENCHMARKS=OFF $(LAUNCHER) >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600

# A clang tree where every library carries the coverage probes, ASan and
# UBSan; each target runs from its seeds. New inputs land in
# $(FUZZ_BUILD)/fuzz-corpus/<target>, findings in $(FUZZ_BUILD)/fuzz-findings.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DTAV_BUILD_FUZZERS=ON -DTAV_BUILD_BENCHMARKS=OFF $(LAUNCHER) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	./scripts/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Races: the suites of the concurrent parts under ThreadSanitizer; any
# report fails the run.
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAV_TSAN=ON \
	  -DTAV_BUILD_BENCHMARKS=OFF $(LAUNCHER) >/dev/null
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(sort $(foreach s,$(TSAN_SUITES),$(firstword $(subst :, ,$(s)))))
	JOBS=$(JOBS) ./scripts/run-tsan.sh $(TSAN_BUILD) $(TSAN_SUITES)

clean:
	rm -rf $(BUILD) build-asan $(FUZZ_BUILD) $(TSAN_BUILD)
