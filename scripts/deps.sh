#!/bin/sh
# Installs every Debian package the build, the tests and the demo need.
# With --arm also what the ARM cross builds need (`make test-arm`): the cross compilers, qemu-user
# and the armhf and arm64 builds of the libraries the build links, through Debian multiarch.
# Idempotent: asks apt-get only for what dpkg does not already report as installed.
set -e
PKGS="cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
libcjson-dev libusb-1.0-0-dev libfftw3-dev libspeexdsp-dev \
python3 python3-numpy python3-scipy python3-matplotlib clang libclang-rt-14-dev libboost-dev \
libsnappy-dev python3-snappy python3-cryptography dpkg-dev file lintian"
ARCHS=""
if [ "$1" = "--arm" ]; then
    ARCHS="armhf arm64"
    PKGS="$PKGS crossbuild-essential-armhf crossbuild-essential-arm64 qemu-user"
    # The target's own C and C++ runtime too: the emulated programs load them from multiarch.
    for a in $ARCHS; do
        for p in libc6 libstdc++6 libcjson-dev libusb-1.0-0-dev libgtest-dev libgmock-dev libboost-dev \
                 libsnappy-dev libfftw3-dev; do
            PKGS="$PKGS $p:$a"
        done
    done
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
update=""
for a in $ARCHS; do
    if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
        $SUDO dpkg --add-architecture "$a"
        update=1
    fi
done
installed() {
    dpkg -s "$1" 2>/dev/null | grep -q '^Status: install ok installed'
}
# A library installed for more than one architecture is named with the machine's own.
native=$(dpkg --print-architecture)
missing=""
for p in $PKGS; do
    if ! installed "$p" && ! installed "$p:$native"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
