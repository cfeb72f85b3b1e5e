# Thin wrapper: `make demo` runs the daemon on a simulated board, `make test` builds and runs every test.
# SAN=1 builds with AddressSanitizer+UndefinedBehaviorSanitizer, SAN=thread with ThreadSanitizer.
# `make package` writes the Debian packages into $(BUILD)/packages; `make format` applies .clang-format.
# `make test-arm` cross-builds the board's folders' tests for armhf (build-armhf) and the host's for
# arm64 (build-arm64), only what the tests labelled arm need, and runs those tests under qemu-user.
# `make test-align` builds the model loaders' tests and fuzz seeds with misaligned loads trapping
# (build-align) and runs them on models written at odd offsets. `make bench-arm` counts the board's
# instructions per frame under qemu-arm (scripts/bench_arm.sh; build and build-armhf).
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
# Tests run four per core: most of the suite's time is spent waiting on real-time audio, sockets
# and timers (on two cores the tests took 213 s two per core, 178 s three, 130 s four). The
# real-time tests reserve cores of their own, so they are never starved. Under a sanitizer every
# test computes several times as much, and two per core keep the real-time ones in time. The armhf
# tests, all computing under emulation, run one per core.
ifeq ($(SANITIZER),)
  TEST_JOBS ?= $(shell expr 4 \* $(JOBS))
else
  TEST_JOBS ?= $(shell expr 2 \* $(JOBS))
endif

.PHONY: deps configure build test test-arm test-align demo package bench bench-arm format clean

deps:
	@scripts/deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCORVANE_SAN=$(SANITIZER) >/dev/null

build: configure
	@ninja -C $(BUILD)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(TEST_JOBS)

# The host's end-to-end test of the arm64 build runs the armhf board daemon. Only the target
# arm_tests is built in each tree: the programs of the tests labelled arm (cmake/corvane.cmake gives
# the label and that target's dependencies in one place) and what they run.
test-arm:
	@scripts/deps.sh --arm
	@cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake >/dev/null
	@ninja -C build-armhf -j$(JOBS) arm_tests
	@cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm64.cmake \
	    -DCORVANE_BOARD_MAIN=$(CURDIR)/build-armhf/emulated/corvane_main >/dev/null
	@ninja -C build-arm64 -j$(JOBS) arm_tests
	@cd build-armhf && ctest --output-on-failure -j$(JOBS) -L arm
	@cd build-arm64 && ctest --output-on-failure -j$(TEST_JOBS) -L arm

# The targets of the tests labelled align (the model loaders'); nothing else is built there.
ALIGN_TARGETS := test_nn_loader test_nn_ops test_nn_network fuzz_nn_loader fuzz_nn_seeds \
	ivw_cnn_fix_driver ivw_float_decoder_driver ivw_mlp_model_driver ivw_speaker_model_driver \
	ivw_vpr_ref_dump test_ivw_res_loaders test_ivw_vpr test_ivw_vpr_module \
	xelu_metavad_tests fuzz_metavad_loader fuzz_metavad_seeds metavad_model_writer ref_metavad_dump \
	fuzz_ivw_keyword fuzz_ivw_wfst fuzz_ivw_mlp fuzz_ivw_speaker fuzz_ivw_gram fuzz_ivw_content
test-align: deps
	@cmake -S . -B build-align -G Ninja -DCORVANE_SAN=alignment >/dev/null
	@ninja -C build-align -j$(JOBS) $(ALIGN_TARGETS)
	@cd build-align && ctest --output-on-failure -j$(TEST_JOBS) -L align

bench-arm:
	@scripts/deps.sh --arm
	@cmake -S . -B $(BUILD) -G Ninja >/dev/null
	@cmake -S . -B build-armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/armhf.cmake >/dev/null
	@scripts/bench_arm.sh $(BUILD) build-armhf

demo: build
	@scripts/demo.sh $(BUILD)

package: build
	@ninja -C $(BUILD) package

bench: build
	@ninja -C $(BUILD) corvane_benches
	@scripts/bench.sh $(BUILD)

format:
	@scripts/format.sh

clean:
	rm -rf build build-asan build-tsan build-armhf build-arm64 build-align
