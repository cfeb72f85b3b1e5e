# Cross build for 64-bit ARM hosts (Debian arm64). Compilers from crossbuild-essential-arm64,
# libraries from Debian multiarch (:arm64 packages), programs and tests run under qemu-user.
# scripts/deps.sh --arm installs all of it.
set(CORVANE_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CORVANE_CROSS_FLAGS "")
set(CORVANE_CROSS_EMULATOR qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross_common.cmake)
