# Thin wrapper: `make demo` runs the daemon on a simulated board, `make test` builds and runs every test.
# SAN=1 builds with AddressSanitizer+UndefinedBehaviorSanitizer, SAN=thread with ThreadSanitizer.
# `make package` writes the Debian packages into $(BUILD)/packages; `make format` applies .clang-format.
SAN ?=
ifeq ($(SAN),1)
  SANITIZER := address
  BUILD ?= build-asan
else ifeq ($(SAN),thread)
  SANITIZER := thread
  BUILD ?= build-tsan
else
  SANITIZER :=
  BUILD ?= build
endif
JOBS ?= $(shell nproc)

.PHONY: deps configure build test demo package bench format clean

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCORVANE_SAN=$(SANITIZER) >/dev/null

build: configure
	@ninja -C $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

demo: build
	@scripts/demo.sh $(BUILD)

package: build
	@ninja -C $(BUILD) package

bench: build
	@scripts/bench.sh $(BUILD)

format:
	@scripts/format.sh

clean:
	rm -rf build build-asan build-tsan
