# Thin wrapper: `make demo` runs the daemon on a simulated board, `make test` builds and runs every test.
# SAN=1 builds with AddressSanitizer+UndefinedBehaviorSanitizer, SAN=thread with ThreadSanitizer.
# `make package` writes the Debian packages into $(BUILD)/packages; `make format` applies .clang-format.
# `make test-arm` cross-builds the board's folders for armhf (build-armhf) and the host's for arm64
# (build-arm64) and runs their tests labelled arm under qemu-user.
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

.PHONY: deps configure build test test-arm demo package bench format clean

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCORVANE_SAN=$(SANITIZER) >/dev/null

build: configure
	@ninja -C $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The host's end-to-end test of the arm64 build runs the armhf board daemon.
test-arm:
	@scripts/deps.sh --arm
	@cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake >/dev/null
	@ninja -C build-armhf -j$(JOBS)
	@cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake \
	    -DCORVANE_BOARD_MAIN=$(CURDIR)/build-armhf/emulated/corvane_main >/dev/null
	@ninja -C build-arm64 -j$(JOBS)
	@cd build-armhf && ctest --output-on-failure -j$(JOBS) -L arm
	@cd build-arm64 && ctest --output-on-failure -j$(JOBS) -L arm

demo: build
	@scripts/demo.sh $(BUILD)

package: build
	@ninja -C $(BUILD) package

bench: build
	@scripts/bench.sh $(BUILD)

format:
	@scripts/format.sh

clean:
	rm -rf build build-asan build-tsan build-armhf build-arm64
