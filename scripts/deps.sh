#!/bin/sh
# Installs every Debian package the build, the tests and the demo need; with --train also what
# retraining the neural model needs (tools/train_aes: torch on CPU, espeak-ng), which no test uses.
# Idempotent: asks apt-get only for what dpkg does not already report as installed.
set -e
PKGS="cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
libcjson-dev libusb-1.0-0-dev libfftw3-dev libspeexdsp-dev \
python3 python3-numpy python3-scipy python3-matplotlib clang libclang-rt-14-dev libboost-dev \
libsnappy-dev python3-snappy python3-cryptography dpkg-dev file lintian libwebrtc-audio-processing-dev"
if [ "${1:-}" = "--train" ]; then
    PKGS="$PKGS python3-torch espeak-ng"
fi
missing=""
for p in $PKGS; do
    if ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "installing:$missing"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
