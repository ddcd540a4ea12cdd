# Top-level entry points. Every target installs what it needs first.
JOBS        ?= $(shell nproc)
BUILD_DIR   ?= build/asan
RELEASE_DIR ?= build/release

.PHONY: deps configure build test release bench run clean format melpe-tables

deps:
	bash scripts/install-deps.sh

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

release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTESSAL_BUILD_BENCH=ON -DTESSAL_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

bench: release
	@for b in $(RELEASE_DIR)/bench/*Bench; do echo "== $$b"; $$b; done

# The daemon in the foreground on examples/tessalbridged_conf.json; Ctrl-C stops it.
run: release
	bash scripts/run-example.sh $(RELEASE_DIR)

# Rewrites the vocoder's generated table unit (rule tables and trained codebooks).
melpe-tables: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DTESSAL_BUILD_BENCH=ON -DTESSAL_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) --target melpe-train -j $(JOBS)
	$(RELEASE_DIR)/tools/melpe-train/melpe-train --source-dir .

format:
	find config common codecs tessal bridge tools bench examples -name '*.h' -o -name '*.cpp' 2>/dev/null \
	  | xargs -r clang-format -i

clean:
	rm -rf build
