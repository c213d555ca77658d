# Quick start:  make demo   (a real match you can watch)
#               make test   (build and run every test)
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps configure build all test test-sanitize thread-safety demo bench fuzz format clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS) >/dev/null

build: configure
	@ninja -C $(BUILD) -j $(JOBS) kavex

all: configure
	@ninja -C $(BUILD) -j $(JOBS)

test: all
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer.
test-sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVEX_SANITIZE=ON -DKAVEX_BENCH=OFF >/dev/null
	@ninja -C $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) -L unit --timeout 600

# The whole program (every library of src/, kavex, the bot kit, the example
# team and watcher) built with clang's lock checks (-Wthread-safety: every
# ABSL_GUARDED_BY field read or written only under its lock), every warning
# an error. Tests and benchmarks are not built.
TSA_BUILD ?= build-thread-safety
thread-safety: deps
	@CC=clang CXX=clang++ cmake -S . -B $(TSA_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVEX_THREAD_SAFETY=ON \
		-DKAVEX_BENCH=OFF $(CMAKE_ARGS) >/dev/null
	@ninja -C $(TSA_BUILD) -j $(JOBS) kavex_program

# A whole match of two starter teams (HOME_TEAM, AWAY_TEAM: cpp, python or
# node; cpp by default), shown in the browser at http://localhost:8080
# (HTTP_PORT) and recorded to records/. DEMO_FAST=1: the fast headless run.
demo: configure
	@ninja -C $(BUILD) -j $(JOBS) kavex example_team example_watcher kavex_bot_python kavex_bot_node
	@BUILD=$(BUILD) bash scripts/demo.sh

bench: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVEX_BENCH=ON $(CMAKE_ARGS) >/dev/null
	@ninja -C $(BUILD) -j $(JOBS)
	@bash bench/run.sh $(BUILD)

# The fuzz targets (clang, libFuzzer): the referee and the record reader, each
# run briefly on its corpus.
FUZZ_BUILD ?= build-fuzz
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DKAVEX_FUZZ=ON -DKAVEX_BENCH=OFF >/dev/null
	@ninja -C $(FUZZ_BUILD) -j $(JOBS) referee_fuzz record_line_fuzz
	@cd $(FUZZ_BUILD) && ctest -L fuzz --output-on-failure

format:
	@find src tests bench examples bots/cpp -name '*.h' -o -name '*.cc' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(TSA_BUILD)
