# Set-up, build, test, benchmarks and the local network. Every target installs what is
# missing first (scripts/install-deps.sh is quiet when nothing is).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
SANITIZE ?=
ifneq ($(SANITIZE),)
  ifeq ($(origin BUILD_DIR),file)
    BUILD_DIR := build-$(subst $(comma),-,$(SANITIZE))
  endif
endif
comma := ,
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test bench run fuzz soak clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@root=$$(bash scripts/openssl-root.sh) && \
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DKIV_SANITIZE="$(SANITIZE)" $${root:+-DOPENSSL_ROOT_DIR=$$root} >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 300

bench: build
	@bash scripts/bench.sh $(BUILD_DIR)

run: build
	@bash scripts/local-net.sh $(BUILD_DIR)

fuzz: deps
	@bash scripts/fuzz.sh

soak: build
	@bash scripts/soak.sh $(BUILD_DIR)

clean:
	rm -rf build build-*
