# Set-up, build, test, benchmarks and the local network. Every target installs what is
# missing first (scripts/install-deps.sh is quiet when nothing is).
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
SANITIZE ?=
comma := ,
ifneq ($(SANITIZE),)
  ifeq ($(origin BUILD_DIR),file)
    BUILD_DIR := build-$(subst $(comma),-,$(SANITIZE))
  endif
endif
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all deps configure build test bench run fuzz soak netsim install clean

all: build

deps:
	@bash scripts/install-deps.sh

configure: deps
	@root=$$(bash scripts/openssl-root.sh) && \
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	  -DKIV_SANITIZE="$(SANITIZE)" $${root:+-DOPENSSL_ROOT_DIR=$$root} >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Sanitizer runs: reports of the tests and of every process they start go to files in
# $(SAN_LOGS) (a report in a child would otherwise vanish with its captured output); any
# file there fails the run. UndefinedBehaviorSanitizer beside ASan ignores log_path: its
# reports end the process at once and are looked for in ctest's log as well.
SAN_LOGS = $(abspath $(BUILD_DIR))/sanitizer-logs
ifneq ($(SANITIZE),)
  TEST_ENV := ASAN_OPTIONS=log_path=$(SAN_LOGS)/asan:detect_leaks=1:strict_init_order=1 \
    UBSAN_OPTIONS=log_path=$(SAN_LOGS)/ubsan:print_stacktrace=1:halt_on_error=1 \
    TSAN_OPTIONS=log_path=$(SAN_LOGS)/tsan:suppressions=$(CURDIR)/tests/tsan.supp:second_deadlock_stack=1
endif

test: build
ifeq ($(SANITIZE),)
	@ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 300
else
	@rm -rf $(SAN_LOGS) && mkdir -p $(SAN_LOGS)
	@rc=0; env $(TEST_ENV) ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 300 || rc=$$?; \
	if [ -n "$$(ls -A $(SAN_LOGS))" ]; then \
	  for f in $(SAN_LOGS)/*; do echo "=== $$f"; cat "$$f"; done; \
	  echo "sanitizer reports: $$(ls $(SAN_LOGS) | wc -l) (in $(SAN_LOGS))" >&2; rc=1; \
	fi; \
	if grep -n 'runtime error:' $(BUILD_DIR)/Testing/Temporary/LastTest.log; then \
	  echo "undefined behaviour reported (see $(BUILD_DIR)/Testing/Temporary/LastTest.log)" >&2; rc=1; \
	fi; exit $$rc
endif

bench: build
	@bash scripts/bench.sh $(BUILD_DIR)

# KIV_LOCAL_MODE=p2p: autonomous miners without a hub (see scripts/local-net.sh).
run: build
	@KIV_LOCAL_MODE="$(KIV_LOCAL_MODE)" bash scripts/local-net.sh $(BUILD_DIR)

# PREFIX (default /usr/local) and DESTDIR (staging root, empty by default) as usual.
PREFIX ?= /usr/local
DESTDIR ?=
install: build
	@PREFIX="$(PREFIX)" DESTDIR="$(DESTDIR)" bash scripts/install.sh $(BUILD_DIR)

fuzz: deps
	@bash scripts/fuzz.sh

soak: build
	@bash scripts/soak.sh $(BUILD_DIR)

# A network of NETSIM_NODES hosts in network namespaces (root); NETSIM_ARGS passes more
# settings (tools/netsim/netsim.py --help).
NETSIM_NODES ?= 50
netsim: build
	@bash scripts/netsim.sh $(BUILD_DIR) --nodes $(NETSIM_NODES) $(NETSIM_ARGS)

clean:
	rm -rf build build-*
