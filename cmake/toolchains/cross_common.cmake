# What the ARM toolchain files share: the Debian cross compilers of CORVANE_CROSS_TRIPLET, the
# multiarch libraries and pkg-config files of that triplet only, and qemu-user as the emulator
# that CTest, test discovery and the build's own generator steps run target programs with.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CORVANE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CORVANE_CROSS_TRIPLET}-g++)
set(CMAKE_C_FLAGS_INIT "${CORVANE_CROSS_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${CORVANE_CROSS_FLAGS}")

# Multiarch: the target's libraries live in /usr/lib/<triplet>, its headers in /usr/include and
# /usr/include/<triplet>, which the Debian cross compilers search already. Programs are the host's.
set(CMAKE_LIBRARY_ARCHITECTURE ${CORVANE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH /usr/${CORVANE_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# pkg-config sees the target's .pc files only (and the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CORVANE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The programs load the target's C and C++ runtime from the multiarch packages (libc6, libstdc++6
# of the target's architecture), where its loader looks by itself; mixing in the cross toolchain's
# own copies (qemu's -L /usr/<triplet>) crashes threaded programs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVANE_CROSS_EMULATOR})
