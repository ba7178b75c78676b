# The two commands a newcomer needs: `make check` (set-up, build, every test) and `make run`.
BUILD ?= build
JOBS ?= $(shell nproc)
PACKAGES := $(shell cat check/packages/*.txt | sed -e 's/\#.*//' | tr -s ' \n' ' ')

.PHONY: check run deps build clean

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

check: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The suite's main job: certify with the default plan (disk, cpu and memory, plus graphics when an
# X display answers). Options go in CERTIFY, e.g. make run CERTIFY='--time "5 min" --mode gentle'.
CERTIFY ?=
run: build
	$(BUILD)/bin/certify $(CERTIFY)

clean:
	rm -rf $(BUILD)
