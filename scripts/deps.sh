#!/bin/sh
# Installs every Debian package the build, the tests and the demo need.
# Idempotent: asks apt-get only for what dpkg does not already report as installed.
set -e
PKGS="cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
libcjson-dev libusb-1.0-0-dev libfftw3-dev libspeexdsp-dev \
python3 python3-numpy python3-scipy python3-matplotlib clang libclang-rt-14-dev libboost-dev \
libsnappy-dev libsoundtouch-dev python3-snappy python3-cryptography dpkg-dev file lintian \
libjsoncpp-dev zlib1g-dev libmbedtls-dev libpoco-dev libprotobuf-dev"
# Asked per architecture: with armhf/arm64 copies installed beside the native one, a bare
# package name is ambiguous to dpkg -s.
native=$(dpkg --print-architecture)
missing=""
for p in $PKGS; do
    if ! dpkg-query -W -f='${db:Status-Abbrev}${Architecture}\n' "$p" 2>/dev/null | grep -Eq "^ii *($native|all)\$"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
