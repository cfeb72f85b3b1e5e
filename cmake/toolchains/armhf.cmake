# Cross build for the board's processor: 32-bit ARM, hard-float, with NEON (Debian armhf).
# Compilers from crossbuild-essential-armhf, libraries from Debian multiarch (:armhf packages),
# programs and tests run under qemu-user. scripts/deps.sh --arm installs all of it.
set(CORVANE_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
# Debian's armhf baseline is ARMv7-A with VFPv3-D16; the board's core has NEON.
set(CORVANE_CROSS_FLAGS "-mfpu=neon -mfloat-abi=hard")
set(CORVANE_CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross_common.cmake)
