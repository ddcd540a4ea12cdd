# Top-level entry points. Every target installs what it needs first.
JOBS        ?= $(shell nproc)
BUILD_DIR   ?= build/asan
RELEASE_DIR ?= build/release
FUZZ_DIR    ?= build/fuzz
TSAN_DIR    ?= build/tsan
# make fuzz: executions per harness (at most 60 s each), or, when FUZZ_SECONDS
# is set, that long per harness with the FUZZ_KEEP new inputs that add the most
# coverage copied into its corpus; FUZZ_ONLY="RtpPacket Group..." runs only
# those harnesses; FUZZ_JOBS of them run at a time.
FUZZ_RUNS    ?= 20000
FUZZ_SECONDS ?=
FUZZ_ONLY    ?=
FUZZ_JOBS    ?= 1
FUZZ_KEEP    ?= 10
# The threaded test programs `make tsan` builds and runs (the daemon's tests
# start tessalbridged itself).
TSAN_PROGRAMS = tessal_base_tests tessal_crypto_tests tessal_common_tests tessal_transport_tests \
  tessal_media_tests tessal_group_tests tessal_discovery_tests tessal_engine_tests tessal_api_tests tessal_bridge_election_tests \
  tessal_bridge_daemon_tests tessalbridged
TSAN_TESTS    = ^(base|crypto|common|transport|media|group|discovery|engine|api|bridge_election|bridge_daemon)/

# What make run and make run-audio build: the daemon and the probe tools their
# banners name. The benchmarks and the other programs come with make release.
RUN_PROGRAMS = tessalbridged tessal-udp-send tessal-udp-recv tessal-rtp-send tessal-rtp-recv

.PHONY: deps configure build test release-configure release bench run run-audio clean format melpe-tables fuzz tsan

# The OpenSSL build it may run uses JOBS compile jobs as well.
deps:
	JOBS=$(JOBS) bash scripts/install-deps.sh

# The sanitizer build compiles the layers in batches and keeps line tables only
# (-g1: reports still give file and line), which cuts its compile time by about
# two-thirds; the release build compiles every source alone.
configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAL_SANITIZE=ON \
	  -DTESSAL_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Ends with the ten slowest tests and their times, passed or not, from the
# test programs' own reports (ctest runs a test suite per process).
test: build
	cd $(BUILD_DIR) && rm -rf gtest-results && \
	  { ctest --output-on-failure -j $(JOBS); rc=$$?; \
	    bash $(CURDIR)/scripts/slowest-tests.sh gtest-results 10; exit $$rc; }

# libFuzzer with ASan and UBSan (clang) in $(FUZZ_DIR): only the libraries and
# the harness programs of fuzz/ are built (fuzz/README.md).
fuzz: deps
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DTESSAL_SANITIZE=ON -DTESSAL_FUZZ=ON -DTESSAL_BUILD_TESTS=OFF \
	  -DTESSAL_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1 -O1"
	cmake --build $(FUZZ_DIR) --target tessal_fuzzers -j $(JOBS)
	bash scripts/run-fuzzers.sh $(FUZZ_DIR) "$(FUZZ_RUNS)" "$(FUZZ_SECONDS)" "$(FUZZ_ONLY)" "$(FUZZ_JOBS)" "$(FUZZ_KEEP)"

# ThreadSanitizer (GCC) over the threaded test programs, in $(TSAN_DIR);
# the first report fails its test. tsan.supp holds the reports of code outside
# the project that are suppressed, each with its reason.
tsan: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTESSAL_SANITIZE_THREAD=ON \
	  -DTESSAL_UNITY_BUILD=ON -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DCMAKE_C_FLAGS_DEBUG="-g1 -O1"
	cmake --build $(TSAN_DIR) -j $(JOBS) --target $(TSAN_PROGRAMS)
	cd $(TSAN_DIR) && rm -rf gtest-results && \
	  { TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp" \
	    ctest --output-on-failure -j $(JOBS) -R '$(TSAN_TESTS)'; rc=$$?; \
	    bash $(CURDIR)/scripts/slowest-tests.sh gtest-results 10; exit $$rc; }

# The optimised build in $(RELEASE_DIR), configured with the benchmarks; make
# release builds all of it, make run only RUN_PROGRAMS.
release-configure: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTESSAL_BUILD_BENCH=ON -DTESSAL_BUILD_TESTS=OFF

release: release-configure
	cmake --build $(RELEASE_DIR) -j $(JOBS)

bench: release
	@for b in $(RELEASE_DIR)/bench/*Bench; do echo "== $$b"; $$b; done

# The daemon in the foreground on examples/tessalbridged_conf.json; Ctrl-C stops it.
run: release-configure
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(RUN_PROGRAMS)
	bash scripts/run-example.sh $(RELEASE_DIR)

# The daemon in the foreground on examples/tessalbridged_audio_conf.json (an
# audio bridge, one stream per talker); Ctrl-C stops it.
run-audio: release-configure
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target $(RUN_PROGRAMS)
	bash scripts/run-example.sh $(RELEASE_DIR) audio

# Rewrites the vocoder's generated table unit (rule tables and trained codebooks).
melpe-tables: release-configure
	cmake --build $(RELEASE_DIR) --target melpe-train -j $(JOBS)
	$(RELEASE_DIR)/tools/melpe-train/melpe-train --source-dir .

format:
	find config common codecs tessal bridge tools bench examples -name '*.h' -o -name '*.cpp' 2>/dev/null \
	  | xargs -r clang-format -i

clean:
	rm -rf build
