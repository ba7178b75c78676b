# The two commands a newcomer needs: `make check` (set-up, build, every test) and `make run`.
BUILD ?= build
SAN_BUILD ?= build-san
FUZZ_BUILD ?= build-fuzz
JOBS ?= $(shell nproc)
CTEST_FLAGS ?=
# ctest, with a second run only for the failed test files that drive a real server under load
# (label "server"); they are listed at the end.
CTEST := $(CURDIR)/tests/support/run_ctest.sh
PACKAGES := $(shell cat tests/packages/*.txt | sed -e 's/\#.*//' | tr -s ' \n' ' ')

.PHONY: check run deps build clean build-sanitize check-sanitize fuzz

# Installs the Debian packages the tests need when they are missing.
deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	fi

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

check: deps build build-sanitize
	$(CTEST) $(BUILD) $(CTEST_FLAGS) -j $(JOBS)
	$(MAKE) --no-print-directory check-sanitize

# The same sources with AddressSanitizer and UndefinedBehaviorSanitizer (no recovery), in a
# second build folder.
build-sanitize:
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)

# In the sanitizer build: every unit test, every fuzz corpus replay, and the program tests marked
# `sanitize` (tests/support/velk_sanitized.py keeps only those and fails a test on any report).
check-sanitize: build-sanitize
	PYTHONPATH=$(CURDIR)/tests/support PYTEST_ADDOPTS="-p velk_sanitized" \
	  VELK_SANITIZED=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) $(SAN_BUILD) -L '^(unit|fuzz|sanitize)$$' $(CTEST_FLAGS) -j $(JOBS)

# The libFuzzer programs (clang); run them with tests/fuzz/run.sh SECONDS [name...].
fuzz:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DVELK_SANITIZE=ON -DVELK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

# The suite's main job: certify with the default plan (disk, cpu and memory, plus graphics when an
# X display answers). Options go in CERTIFY, e.g. make run CERTIFY='--time "5 min" --mode gentle'.
CERTIFY ?=
run: build
	$(BUILD)/bin/certify $(CERTIFY)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
