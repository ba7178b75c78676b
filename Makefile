# The two commands a newcomer needs: `make check` (set-up, build, every test) and `make run`.
BUILD ?= build
SAN_BUILD ?= build-san
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
# Most program tests spend their time waiting on runs, peers and timers, not on a processor:
# twice as many side by side as there are processors.
CTEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CTEST_FLAGS ?=
# ctest, with a second run only for the failed test files that drive a real server under load
# (label "server"); they are listed at the end.
CTEST := $(CURDIR)/tests/support/run_ctest.sh
# Every Debian package the build and the tests need, and the few that building and running the
# suite needs (tests/packages/run.txt).
packages = $(shell sed -e 's/\#.*//' $(1) | tr -s ' \n' ' ')
PACKAGES := $(call packages,tests/packages/*.txt)
RUN_PACKAGES := $(call packages,tests/packages/run.txt)
DEB_PACKAGES := $(call packages,tests/packages/deb.txt)

.PHONY: check check-load run deps deps-run deps-deb build build-run build-deb deb clean \
	build-sanitize check-sanitize fuzz fuzz-long

# Installs the Debian packages named in $(1) that are missing.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi
endef

# Installs the Debian packages the tests need when they are missing.
deps:
	$(call install_missing,$(PACKAGES))

# Only what building and running the suite needs.
deps-run:
	$(call install_missing,$(RUN_PACKAGES))

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DBUILD_TESTING=ON
	cmake --build $(BUILD) -j $(JOBS)

# The programs and certify alone. A new build folder is configured without the tests (no
# GoogleTest needed); one that `make check` configured keeps its tests.
build-run:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DBUILD_TESTING=OFF)
	cmake --build $(BUILD) -j $(JOBS) --target velk-programs

# Only what building the .deb needs.
deps-deb:
	$(call install_missing,$(DEB_PACKAGES))

# What the package holds: the programs, certify and the man pages. A new build folder is
# configured without the tests (no GoogleTest, no test packages); one that `make check`
# configured keeps its tests.
build-deb:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  $(if $(wildcard $(BUILD)/CMakeCache.txt),,-DBUILD_TESTING=OFF)
	cmake --build $(BUILD) -j $(JOBS)

# The Debian package, $(BUILD)/velk_<version>_<arch>.deb.
deb: deps-deb build-deb
	cd $(BUILD) && cpack -G DEB

check: deps build build-sanitize
	$(CTEST) $(BUILD) $(CTEST_FLAGS) -j $(CTEST_JOBS)
	$(MAKE) --no-print-directory check-sanitize

# The program tests on a loaded machine: beside a CPU hog of twice the processors (stress-ng),
# then pinned to two processors (taskset -c 0,1); both must pass, without a second run. LOAD
# picks one half: make check-load LOAD=pinned.
LOAD ?= hog pinned
check-load: deps build
	tests/support/check_load.sh $(BUILD) $(LOAD) -- $(CTEST_FLAGS)

# The same sources with AddressSanitizer and UndefinedBehaviorSanitizer (no recovery), in a
# second build folder (without the benchmarks, which no test runs).
build-sanitize:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVELK_SANITIZE=ON \
	  -DVELK_BENCHMARKS=OFF
	cmake --build $(SAN_BUILD) -j $(JOBS)

# In the sanitizer build: every unit test, every fuzz corpus replay, and the program tests marked
# `sanitize` (tests/support/velk_sanitized.py keeps only those and fails a test on any report).
check-sanitize: build-sanitize
	PYTHONPATH=$(CURDIR)/tests/support PYTEST_ADDOPTS="-p velk_sanitized" \
	  VELK_SANITIZED=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) $(SAN_BUILD) -L '^(unit|fuzz|sanitize)$$' $(CTEST_FLAGS) -j $(CTEST_JOBS)

# The libFuzzer programs (clang); run them with tests/fuzz/run.sh SECONDS [name...].
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELK_SANITIZE=ON -DVELK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# The long fuzz run, for a scheduled or manual job (never part of check): every target fuzzed
# FUZZ_SECONDS (10 minutes by default) side by side from its corpus; new finds that add coverage
# are merged into tests/fuzz/corpus, crash inputs copied into tests/fuzz/crashes, and the run
# fails when any target crashed.
FUZZ_SECONDS ?= 600
fuzz-long: fuzz
	VELK_FUZZ_BIN=$(abspath $(FUZZ_BUILD))/fuzz tests/fuzz/run.sh $(FUZZ_SECONDS)

# The suite's main job: certify with the default plan (disk, cpu and memory, plus graphics when an
# X display answers) for an hour. Options go in CERTIFY, e.g. make run CERTIFY='--time 5m'.
CERTIFY ?=
run: deps-run build-run
	$(BUILD)/bin/certify $(CERTIFY)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
