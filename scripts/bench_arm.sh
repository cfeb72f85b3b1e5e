#!/bin/sh
# `make bench-arm`: executed armhf instructions per 32-ms frame of the board's work under qemu-arm,
# beside the budget of the board's processor (the whole daemon at most 8 M per frame, 250 M per
# second; no stage above 2 M). tools/bench_arm/arm_frame_cost runs each part without threads over
# FIRST and LAST frames of a short scene; qemu logs every translated block and every block run
# (-d in_asm,exec,nochain) and tools/bench_arm/arm_trace_count sums them; a part's cost per frame is
# the difference of the two runs over LAST - FIRST frames, so start-up and teardown cancel. The
# stages are the daemon run's count split by the source folder or file of each function (C library
# calls count for their caller). The wake-word rows run on the pattern's toy resources and again on
# the shipped speech resources (tools/train_kws/model through tools/gen_ivw_res speech), whose
# network scores eight 10-ms feature frames at once: their window, SPEECH_FIRST to SPEECH_LAST, is a
# whole number of batches (5 frames are 16 feature frames). A wake-up decision (the gathering's
# tests, the beam's choice, the direction search under step 2's lock, the notification) is the
# wake-word thread's work at a wake-up on top of its frame: the daemon's run with one decision after
# its last frame, less the daemon's run. A benchmark, not a test: it fails on no figure. About ten
# minutes.
# usage: scripts/bench_arm.sh [NATIVE_BUILD] [ARMHF_BUILD] [DIR]
#   (FIRST, LAST: frames, 2 and 6; SPEECH_FIRST, SPEECH_LAST: 5 and 25)
set -e
native=${1:-build}
armhf=${2:-build-armhf}
dir=${3:-$(mktemp -d)}
dir=$(mkdir -p "$dir" && cd "$dir" && pwd)
first=${FIRST:-2}
last=${LAST:-6}
speech_first=${SPEECH_FIRST:-5}
speech_last=${SPEECH_LAST:-25}
top=$(cd "$(dirname "$0")/.." && pwd)
ninja -C "$native" cae_run arm_trace_count >/dev/null
ninja -C "$armhf" arm_frame_cost >/dev/null
mkdir -p "$dir/ivw" "$dir/speech"
prog="$armhf/tools/bench_arm/arm_frame_cost"
counter="$native/tools/bench_arm/arm_trace_count"
"$native/tools/cae_run/cae_run" scene "$dir/scene.f32" 1
/usr/bin/python3 "$top/tools/gen_ivw_res/gen_ivw_res.py" pattern "$dir/ivw" hold=8 cm=500 >/dev/null
/usr/bin/python3 "$top/tools/gen_ivw_res/gen_ivw_res.py" speech "$dir/speech" >/dev/null

# Function ranges of the program, grouped into the stages of the table.
arm-linux-gnueabihf-nm -l -n -S -C --defined-only "$prog" | /usr/bin/python3 -c '
import sys
rules = [  # first match wins: (path prefix below the tree, stage)
    ("board/app/", "capture (daemon glue)"),
    ("board/cae/aec/", "echo canceller"),
    ("board/cae/der/", "dereverberation"),
    ("board/cae/beam/GSC", "sidelobe canceller"),
    ("board/cae/beam/MultiGSC", "sidelobe canceller"),
    ("board/cae/beam/CGMM", "CGMM masks"),
    ("board/cae/beam/", "fixed beams"),
    ("board/cae/doa/", "direction"),
    ("board/cae/nn/", "neural stage"),
    ("board/cae/base/MC_STFT", "STFT and FFT"),
    ("board/cae/base/ivFFT", "STFT and FFT"),
    ("board/cae/base/fft", "STFT and FFT"),
    ("board/cae/vad/", "engine VAD"),
    ("board/cae/post/ivAGC", "AGC"),
    ("board/cae/post/ivPostFilter", "post-filter"),
    ("board/cae/post/ivResidualEcho", "post-filter"),
    ("board/cae/gate/", "output gate"),
    ("board/cae/", "engine (other)"),
    ("board/ivw/fea/", "wake-word features (3x)"),
    ("board/ivw/mlp/", "wake-word network (3x)"),
    ("board/ivw/dec/", "wake-word decoder (3x)"),
    ("board/ivw/", "wake-word (other, 3x)"),
]
for line in sys.stdin:
    left, _, where = line.rstrip("\n").partition("\t")
    f = left.split(None, 3)
    # The file of a function, as the compiler saw it: any tree sharing the compiler cache (its
    # folder names differ), so only the part from board/ on counts.
    at = where.find("/board/")
    if len(f) < 4 or f[2] not in "tTwW" or at < 0:
        continue
    path = where[at + 1:]
    for prefix, stage in rules:
        if path.startswith(prefix):
            start = int(f[0], 16) & ~1
            print("%x %x %s" % (start, start + int(f[1], 16), stage))
            break
' >"$dir/map"

prog=$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")
counter=$(cd "$(dirname "$counter")" && pwd)/$(basename "$counter")
count() {  # mode frames [resources] -> the counter's lines; the wake-word engine reads its settings in the working folder
    res="$dir/${3:-ivw}"
    (cd "$res" && CORVANE_SYSTEM_DIR="$res" qemu-arm -d in_asm,exec,nochain "$prog" "$1" "$dir/scene.f32" "$2" \
        2>&1 >/dev/null | "$counter" "$dir/map")
}
for mode in capture step1 steps ivw daemon; do
    count $mode "$first" >"$dir/$mode.$first"
    count $mode "$last" >"$dir/$mode.$last"
done
for mode in ivw daemon; do
    count $mode "$speech_first" speech >"$dir/speech-$mode.$speech_first"
    count $mode "$speech_last" speech >"$dir/speech-$mode.$speech_last"
done
count wakeup "$last" >"$dir/wakeup.$last"
count wakeup "$speech_last" speech >"$dir/speech-wakeup.$speech_last"

/usr/bin/python3 - "$dir" "$first" "$last" "$speech_first" "$speech_last" <<'PY'
import sys
d, a, b, sa, sb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
def read(mode, n):
    out = {}
    for line in open(f"{d}/{mode}.{n}"):
        k, _, v = line.rstrip("\n").rpartition(" ")
        out[k] = int(v)
    return out
def per_frame(mode, key="total", a=a, b=b):
    return (read(mode, b).get(key, 0) - read(mode, a).get(key, 0)) / (b - a)
def speech(mode, key="total"):
    return per_frame("speech-" + mode, key, sa, sb)
def decision(prefix, n, key="total"):  # the run with a wake-up decision after frame n, less the one without
    return read(prefix + "wakeup", n).get(key, 0) - read(prefix + "daemon", n).get(key, 0)
M = 1e6
step1, steps = per_frame("step1"), per_frame("steps")
rows = [("whole daemon (capture, steps 1 and 2 with the model, 3 wake-word)", per_frame("daemon"), 8 * M),
        ("capture (24-bit frame to floats)", per_frame("capture"), 2 * M),
        ("engine step 1", step1, None),
        ("engine step 2 (neural model on)", steps - step1, None),
        ("engine, both steps", steps, None),
        ("one wake-word instance", per_frame("ivw"), 2 * M),
        (f"whole daemon, shipped speech resources (frames {sa + 1}-{sb})", speech("daemon"), 8 * M),
        (f"one wake-word instance, shipped speech resources (frames {sa + 1}-{sb})", speech("ivw"), 2 * M)]
print(f"armhf instructions per 32-ms frame (qemu-arm, frames {a + 1}-{b} of the scene)")
print(f"{'':70s} {'M/frame':>8s} {'budget':>7s}")
def show(name, v, budget):
    mark = "" if budget is None else ("  ok" if v <= budget else "  OVER")
    print(f"{name:70s} {v / M:8.2f} {'' if budget is None else f'{budget / M:7.1f}'}{mark}")
for r in rows:
    show(*r)
print(f"{'whole daemon per second':70s} {per_frame('daemon') / M / 0.032:8.0f} {250:7d}")
print("a wake-up decision, besides its frame (gathering, beam, direction search under the lock, notification):")
for name, prefix, n in ((f"after frame {b}", "", b), (f"after frame {sb}, shipped speech resources", "speech-", sb)):
    v = decision(prefix, n)
    print(f"{'  ' + name:70s} {v / M:8.3f}  ({v / (8 * M):.3f} of a frame's budget)")
    stages = sorted(set(read(prefix + "wakeup", n)) - {"total"}, key=lambda s: -abs(decision(prefix, n, s)))
    for s in stages:
        if abs(decision(prefix, n, s)) >= 1e3:
            print(f"{'    ' + s:70s} {decision(prefix, n, s) / M:8.3f}")
def show_stages(title, mode, cost):
    print(title + " (instructions of each stage's own functions and the C library calls they make):")
    stages = sorted(set(read(mode[0], mode[1])) - {"total"})
    for s in sorted(stages, key=lambda s: -cost(s)):
        if abs(cost(s)) < 5e3:
            continue  # a stage the scene does not reach, or start-up only
        show("  " + s, cost(s), None if s.startswith("(") else (3 if "3x" in s else 1) * 2 * M)
show_stages("stages of the whole daemon", ("daemon", b), lambda s: per_frame("daemon", s))
show_stages("stages of the whole daemon, shipped speech resources", ("speech-daemon", sb), lambda s: speech("daemon", s))
PY
