#!/bin/bash
# The SDK sample (xelu_sample, without a board) against the cloud stand-in with each of its link knobs,
# RUNS times per knob: counts the runs where the whole audio stream reached the service (every frame
# from the first to the end frame, a frame sent again unchanged, as many Speex frames as the file
# gives) and the application got exactly one final result, and prints a table. A run that fails keeps
# its folder (logs in <folder>/log); the others are removed.
#
# usage: tools/sample_link_runs/sample_link_runs.sh BUILD_DIR [RUNS [JOBS [KNOBS...]]]
#   RUNS  runs per knob (20), JOBS runs at once (4), KNOBS cloud_up_sim's knobs, one set per row
#   (default: none slow=60 split early-close=2 early-close=51 clean-close=10 clean-close=51 broken=5
#   broken=51 split,broken=5 duplicate; the audio stream is 51 data messages, so a knob at 51 closes the
#   link as the stream's end arrives)
# Output folder: SAMPLE_LINK_RUNS_DIR (a fresh temporary one by default).
set -eu
BUILD=$(cd "${1:-build}" && pwd)
RUNS=${2:-20}
JOBS=${3:-4}
[ $# -gt 3 ] && shift 3 ||
    set -- none slow=60 split early-close=2 early-close=51 clean-close=10 clean-close=51 broken=5 broken=51 \
        split,broken=5 duplicate
SOURCE=$(cd "$(dirname "$0")/../.." && pwd)
OUT=${SAMPLE_LINK_RUNS_DIR:-$(mktemp -d /tmp/sample-link-runs.XXXXXX)}
mkdir -p "$OUT"
for f in samples/xelu_sample/xelu_sample sim/tester/libXELUTester.so sim/cloud/cloud_up_sim \
    tools/gen_test_certs/gen_test_certs; do
    [ -e "$BUILD/$f" ] || { echo "sample_link_runs: $BUILD/$f is not built" >&2; exit 2; }
done

# Two seconds of a 440 Hz tone, 16 kHz 16-bit mono, as the sample's run uses.
/usr/bin/python3 -c '
import math, struct, sys
sys.stdout.buffer.write(b"".join(struct.pack("<h", int(8000 * math.sin(2 * math.pi * 440 * n / 16000))) for n in range(32000)))
' >"$OUT/xelu_test.pcm"

# One run in its own folder (its own service, certificates and SDK folder); the sample's status goes to
# <folder>/status.
one_run() {
    knob=$1
    dir=$2
    (
        . "$SOURCE/samples/run/common.sh"
        samples_init "$BUILD" "$dir"
        [ "$knob" = none ] && CLOUD_UP_SIM_KNOBS="" || CLOUD_UP_SIM_KNOBS=$knob
        export CLOUD_UP_SIM_KNOBS
        cp "$OUT/xelu_test.pcm" "$SAMPLES_TREE/samples/audio/xelu_test.pcm"
        samples_cloud "$SAMPLES_BUILD/sim/cloud/cloud_up_sim"
        XELU_TESTER_PORT=$SAMPLES_CLOUD_PORT XELU_TESTER_CA=$SAMPLES_CLOUD_CA XELU_TESTER_AUDIO=../audio/xelu_test.pcm
        export XELU_TESTER_PORT XELU_TESTER_CA XELU_TESTER_AUDIO
        status=0
        SAMPLES_TIMEOUT=90 samples_run xelu_sample "$SAMPLES_BUILD/samples/xelu_sample/xelu_sample" >/dev/null || status=$?
        samples_stop
        echo "$status" >"$dir/status"
    ) >"$dir.script.log" 2>&1 || true
}

# The verdict of one finished run: "ok", or what went wrong.
verdict() {
    dir=$1
    expected=$2
    status=$(cat "$dir/status" 2>/dev/null || echo none)
    out=$dir/log/xelu_sample.out
    cloud=$dir/log/cloud.log
    streams=$(grep -c "cloud_up_sim: stream audio-" "$cloud" 2>/dev/null || true)
    line=$(grep "cloud_up_sim: stream audio-" "$cloud" 2>/dev/null | head -1)
    frames=$(echo "$line" | sed -n 's/.*, \(-\?[0-9]*\) speex frames$/\1/p')
    results=$(grep -c "^result iat: " "$out" 2>/dev/null || true)
    errors=$(grep -c "^event 2 " "$out" 2>/dev/null || true)
    why=""
    [ "$status" = 0 ] || why="$why exit=$status"
    [ "${streams:-0}" -eq 1 ] || why="$why streams=${streams:-0}"
    echo "$line" | grep -q " complete: " || why="$why incomplete"
    [ "$frames" = "$expected" ] || why="$why frames=${frames:-none}"
    [ "${results:-0}" -eq 1 ] || why="$why results=${results:-0}"
    grep -q "^XELUTester: answered: " "$out" 2>/dev/null || why="$why unanswered"
    [ "${errors:-0}" -eq 0 ] || why="$why errors=$errors"
    echo "${why:- ok}" | sed 's/^ //'
}

# The frames a whole stream carries: those of a run without a knob.
base=$OUT/reference
one_run none "$base"
EXPECTED=$(grep "cloud_up_sim: stream audio-" "$base/log/cloud.log" 2>/dev/null | sed -n 's/.*, \([0-9]*\) speex frames$/\1/p')
if [ -z "$EXPECTED" ] || ! grep -q " complete: " "$base/log/cloud.log"; then
    echo "sample_link_runs: the run without a knob did not bring the whole stream (see $base)" >&2
    exit 1
fi
echo "sample_link_runs: a whole stream is $EXPECTED speex frames; runs in $OUT"

for knob in "$@"; do
    name=$(echo "$knob" | tr '=,' '__')
    mkdir -p "$OUT/$name"
    i=1
    while [ "$i" -le "$RUNS" ]; do
        echo "$knob $OUT/$name/$i"
        i=$((i + 1))
    done
done | {
    running=0
    while read -r knob dir; do
        one_run "$knob" "$dir" &
        running=$((running + 1))
        if [ "$running" -ge "$JOBS" ]; then
            wait -n || true
            running=$((running - 1))
        fi
    done
    wait
}

printf '%-16s %5s %10s %11s %9s %s\n' knob runs "all audio" "one result" "both" "failures"
total_bad=0
for knob in "$@"; do
    name=$(echo "$knob" | tr '=,' '__')
    audio=0
    result=0
    both=0
    failures=""
    i=1
    while [ "$i" -le "$RUNS" ]; do
        dir=$OUT/$name/$i
        v=$(verdict "$dir" "$EXPECTED")
        case "$v" in *incomplete* | *frames=* | *streams=*) ;; *) audio=$((audio + 1)) ;; esac
        case "$v" in *results=* | *unanswered*) ;; *) result=$((result + 1)) ;; esac
        if [ "$v" = ok ]; then
            both=$((both + 1))
            rm -rf "$dir" "$dir.script.log"
        else
            failures="$failures #$i($v)"
            total_bad=$((total_bad + 1))
        fi
        i=$((i + 1))
    done
    printf '%-16s %5d %10d %11d %9d%s\n' "$knob" "$RUNS" "$audio" "$result" "$both" "$failures"
done
[ "$total_bad" -eq 0 ] || { echo "sample_link_runs: $total_bad runs failed (folders kept in $OUT)"; exit 1; }
rm -rf "$OUT"
