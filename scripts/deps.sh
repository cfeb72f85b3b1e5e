#!/bin/sh
# Installs every Debian package the build, the tests and the demo need.
# With --arm also what the ARM cross builds need (`make test-arm`): the cross compilers, qemu-user
# and the armhf and arm64 builds of the libraries the build links, through Debian multiarch.
# With --train also what retraining the neural models needs (tools/train_aes, tools/train_kws: torch
# on CPU, espeak-ng, the text packages the wake-word model's speech is read from, sox to slow it), which no
# test uses.
# espeak-ng's library and voices are in the main list: the spoken wake word of the end-to-end test
# and the demo is synthesised at run time.
# Idempotent: asks apt-get only for what dpkg does not already report as installed, and prints
# nothing when nothing is missing. Otherwise it says in one line what it installs; apt-get's own
# output goes to a log file, shown (its last lines) only when apt-get fails.
set -e
PKGS="cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev \
libcjson-dev libusb-1.0-0-dev libfftw3-dev libspeexdsp-dev \
python3 python3-numpy python3-scipy python3-matplotlib clang libclang-rt-14-dev libboost-dev \
libsnappy-dev libsoundtouch-dev python3-snappy python3-cryptography dpkg-dev file lintian \
libjsoncpp-dev zlib1g-dev libmbedtls-dev libpoco-dev libprotobuf-dev protobuf-compiler iproute2 \
libwebrtc-audio-processing-dev libopenblas-dev libspeex-dev libopus-dev libogg-dev libasound2-dev \
libespeak-ng-dev espeak-ng-data libsimde-dev ccache \
fluidsynth fluid-soundfont-gm"
ARCHS=""
PURPOSE="the build, the tests and the demo need"
if [ "${1:-}" = "--arm" ]; then
    PURPOSE="the build and the ARM cross builds need"
    ARCHS="armhf arm64"
    PKGS="$PKGS crossbuild-essential-armhf crossbuild-essential-arm64 qemu-user"
    # The target's own C and C++ runtime too: the emulated programs load them from multiarch.
    for a in $ARCHS; do
        for p in libc6 libstdc++6 libcjson-dev libusb-1.0-0-dev libgtest-dev libgmock-dev libboost-dev \
                 libsnappy-dev libsoundtouch-dev libfftw3-dev; do
            PKGS="$PKGS $p:$a"
        done
    done
elif [ "${1:-}" = "--train" ]; then
    PURPOSE="the build and retraining the models need"
    PKGS="$PKGS python3-torch espeak-ng fortunes-zh wamerican sox"
fi
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
for a in $ARCHS; do
    if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
        $SUDO dpkg --add-architecture "$a"
    fi
done
# Asked per architecture: with armhf/arm64 copies installed beside the native one, a bare package
# name is ambiguous to dpkg. A name without an architecture is the machine's own (or "all").
# One dpkg-query for the whole list: a repeated `make test` should not start a process per package.
native=$(dpkg --print-architecture)
installed=" $(dpkg-query -W -f='${db:Status-Abbrev} ${Package}:${Architecture}\n' $PKGS 2>/dev/null |
    awk '$1 == "ii" { printf "%s ", $2 }')"
missing=""
for p in $PKGS; do
    case "$p" in
    *:*) case "$installed" in *" $p "*) continue ;; esac ;;
    *) case "$installed" in *" $p:$native "* | *" $p:all "*) continue ;; esac ;;
    esac
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0
set -- $missing
count=$#
[ "$count" -eq 1 ] && noun="package" || noun="packages"
LOG=$(mktemp "${TMPDIR:-/tmp}/corvane-deps.XXXXXX.log")
echo "deps: installing $count Debian $noun $PURPOSE:$missing (log: $LOG)"
# The first lines of a failure are mostly progress; its cause is at the end.
fail() {
    echo "deps: FAILED: $1 (exit $2); the last lines of $LOG:" >&2
    tail -n 40 "$LOG" >&2
    echo "deps: FAILED: $1 (exit $2); the whole log is $LOG" >&2
    exit 1
}
rc=0
$SUDO apt-get update -qq >>"$LOG" 2>&1 </dev/null || rc=$?
[ "$rc" -eq 0 ] || fail "apt-get update" "$rc"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$@" >>"$LOG" 2>&1 </dev/null || rc=$?
[ "$rc" -eq 0 ] || fail "apt-get install" "$rc"
