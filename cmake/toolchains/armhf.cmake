# Cross build for the board's processor: 32-bit ARM, hard-float, with NEON (Debian armhf).
# Compilers from crossbuild-essential-armhf, libraries from Debian multiarch (:armhf packages),
# programs and tests run under qemu-user. scripts/deps.sh --arm installs all of it.
set(CORVANE_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
# Debian's armhf baseline is ARMv7-A with VFPv3-D16; the board's core has NEON.
# -Wno-psabi: GCC notes that it passes some C++ library types differently than GCC 6 did; the whole
# build and its libraries come from one compiler, so the note says nothing here.
set(CORVANE_CROSS_FLAGS "-mfpu=neon -mfloat-abi=hard -Wno-psabi")
set(CORVANE_CROSS_EMULATOR qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross_common.cmake)
