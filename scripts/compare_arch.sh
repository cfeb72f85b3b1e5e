#!/bin/sh
# Runs the array engine of this machine's build and of the armhf build (under qemu-arm) on one
# synthesised scene (written once, by this machine's build) and prints the largest difference of
# their 16-bit outputs. With COUNT=1 it also counts the instructions per frame of step 1 and step 2
# of the armhf engine: qemu-arm logs every executed instruction (-singlestep -d exec,nochain), and a
# frame's count is the difference of runs over 2 and 6 frames, divided by 4 (slow: minutes).
# usage: scripts/compare_arch.sh NATIVE_BUILD ARMHF_BUILD [DIR] [SECONDS]
set -e
native=$1
armhf=$2
dir=${3:-$(mktemp -d)}
seconds=${4:-10}
[ -n "$native" ] && [ -n "$armhf" ] || { echo "usage: $0 NATIVE_BUILD ARMHF_BUILD [DIR] [SECONDS]" >&2; exit 2; }
ninja -C "$native" cae_run >/dev/null
ninja -C "$armhf" cae_run >/dev/null
mkdir -p "$dir"
"$native/tools/cae_run/cae_run" scene "$dir/scene.f32" "$seconds"
"$native/tools/cae_run/cae_run" run "$dir/scene.f32" "$dir/native.s16" >/dev/null
qemu-arm "$armhf/tools/cae_run/cae_run" run "$dir/scene.f32" "$dir/armhf.s16" >/dev/null
/usr/bin/python3 - "$dir/native.s16" "$dir/armhf.s16" <<'PY'
import sys
import numpy as np
a = np.fromfile(sys.argv[1], dtype=np.int16).astype(np.int32)
b = np.fromfile(sys.argv[2], dtype=np.int16).astype(np.int32)
if a.size != b.size or a.size == 0:
    sys.exit(f"outputs differ in length: {a.size} and {b.size} samples")
d = np.abs(a - b)
print(f"{a.size} output samples; largest difference {d.max()} (16-bit units), "
      f"{np.count_nonzero(d)} samples differ, rms of the output {np.sqrt(np.mean(a.astype(float) ** 2)):.1f}")
PY
if [ "${COUNT:-0}" = 1 ]; then
    count() {
        qemu-arm -singlestep -d exec,nochain "$armhf/tools/cae_run/cae_run" "$1" "$dir/scene.f32" "$2" 2>&1 >/dev/null |
            grep -c '^Trace'
    }
    s1a=$(count step1 2); s1b=$(count step1 6); s2a=$(count step2 2); s2b=$(count step2 6)
    echo "instructions per frame: step 1 $(( (s1b - s1a) / 4 )), step 2 $(( (s2b - s2a - s1b + s1a) / 4 ))"
fi
