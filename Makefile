# make run   - install what is missing, build, prepare build/demo, run the daemon there
# make test  - install what is missing, build, run every test
# make sanitize - the whole suite built with AddressSanitizer and UBSan
# make fuzz  - the expression evaluator's libFuzzer target for FUZZ_SECONDS (default 600)
BUILD ?= build
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600

.PHONY: deps configure build run test sanitize fuzz clean demo

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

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
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DTAV_SANITIZE=ON -DTAV_BUILD_BENCHMARKS=OFF >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) --timeout 600

# Findings (crash-*, timeout-*) land in the current directory; new inputs
# in $(BUILD)/fuzz-corpus.
fuzz: configure
	cmake --build $(BUILD) --target expression_fuzzer
	mkdir -p $(BUILD)/fuzz-corpus
	$(BUILD)/tests/rules/expression_fuzzer -max_total_time=$(FUZZ_SECONDS) -timeout=5 \
	  $(BUILD)/fuzz-corpus tests/rules/fuzz_seeds

clean:
	rm -rf $(BUILD) build-asan
