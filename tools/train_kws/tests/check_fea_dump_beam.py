#!/usr/bin/python3
"""kws_fea_dump's beam mode keeps the speech's frames where its labels are.

  check_fea_dump_beam.py KWS_FEA_DUMP WORK AES_MODEL

The trainer labels a beam utterance's frames from the dry speech's phone times, so the beam's features
must start with the speech: the array engine's latency and the noise-only lead cut, frame for frame.
A speech-like signal (voiced bursts with pauses, numpy) is dumped once through one dry channel and once
through the six-microphone scene and the array engine's beam facing the talker from several angles;
the loudness contours of the two (the mean of the 24 bands per frame) must line up at lag 0 and agree
in length; so must the board mode's output beam (--board: the board's settings and neural model), also
with far-end speech on the loudspeaker (within 2 frames). A talker level (dbfs=) moves the dry channel's bands by the log
of the power ratio (the features are natural-log band energies), and hardly at all with --cmn (the engine's
running mean); a beam line without its angle, an
unknown key and a level above full scale are refused.
"""
import os
import subprocess
import sys

import numpy as np

dump, work, aes = sys.argv[1:4]
os.makedirs(work, exist_ok=True)
from checks import check, failures  # noqa: E402


def read_fea(path):
    with open(path, "rb") as f:
        n, d = np.frombuffer(f.read(8), dtype="<i4")
        return np.frombuffer(f.read(), dtype="<f4").reshape(n, d)


rng = np.random.default_rng(5)
sr = 16000
parts = []
for k in range(9):
    n = int(sr * rng.uniform(0.12, 0.35))
    t = np.arange(n) / sr
    f0 = rng.uniform(110, 240) * (1 + 0.2 * t)
    burst = sum(np.sin(2 * np.pi * h * np.cumsum(f0) / sr) / h for h in range(1, 8)) * np.hanning(n)
    parts += [burst * rng.uniform(0.4, 1.0), np.zeros(int(sr * rng.uniform(0.08, 0.3)))]
x = np.concatenate(parts)
x = np.round(x / np.sqrt(np.mean(x ** 2)) * 3000).astype("<i2")
raw = os.path.join(work, "speech.raw")
x.tofile(raw)

room = os.path.join(work, "room.fea")
with open(os.path.join(work, "room.txt"), "w") as f:
    f.write("%s %s 0 99 1\n" % (raw, room))
check(subprocess.run([dump, os.path.join(work, "room.txt")]).returncode == 0, "the dry channel is dumped")
ref = read_fea(room)[:, :24].mean(1)

# Far-end speech for the loudspeaker: other bursts, quieter than the talker.
far = os.path.join(work, "far.raw")
np.round(np.roll(x.astype(np.float64), 7000) * 0.3).astype("<i2").tofile(far)

# Under far-end speech the echo canceller and the neural stage work on the talker too (they take the
# onsets of its bursts): its contour is matched within 2 frames.
for mode, extra, keys, r_min, lag_max in ((["--beam"], "chief beam", "", 0.8, 0),
                                          (["--beam", "--board", aes], "board's output beam", "dbfs=-30", 0.8, 0),
                                          (["--beam", "--board", aes], "board's output beam under far-end speech",
                                           "dbfs=-20 echo=%s echodb=-10" % far, 0.7, 2)):
    for angle in (0, 95, 250):
        out = os.path.join(work, "beam_%d.fea" % angle)
        with open(os.path.join(work, "beam.txt"), "w") as f:
            f.write("%s %s 0 99 3 %d %s\n" % (raw, out, angle, keys))
        check(subprocess.run([dump] + mode + [os.path.join(work, "beam.txt")]).returncode == 0,
              "the %s at %d degrees is dumped" % (extra, angle))
        got = read_fea(out)[:, :24].mean(1)
        check(len(got) == len(ref), "%s: as many frames as the dry speech at %d degrees (%d, %d)" %
              (extra, angle, len(got), len(ref)))
        n = min(len(got), len(ref)) - 40
        a = ref[20:20 + n] - ref[20:20 + n].mean()
        lags = range(-15, 16)
        corr = [np.corrcoef(a, got[20 + l:20 + l + n])[0, 1] for l in lags]
        best = list(lags)[int(np.argmax(corr))]
        check(abs(best) <= lag_max and max(corr) > r_min,
              "the %s's contour lines up with the dry speech at %d degrees (lag %d frames, r %.2f)" %
              (extra, angle, best, max(corr)))

# Levels 20 dB apart in the dry channel: ln(100) apart in every band of the loud frames.
levels = {}
for db in (-20, -40):
    out = os.path.join(work, "level_%d.fea" % -db)
    with open(os.path.join(work, "level.txt"), "w") as f:
        f.write("%s %s 0 99 1 dbfs=%d\n" % (raw, out, db))
    check(subprocess.run([dump, os.path.join(work, "level.txt")]).returncode == 0, "the dry channel at %d dBFS" % db)
    levels[db] = read_fea(out)[:, :24]
loud = ref > np.percentile(ref, 60)
step = (levels[-20] - levels[-40])[loud]
check(abs(np.median(step) - np.log(100.0)) < 0.1, "20 dB moves the loud frames' bands by %.3f (ln 100 = %.3f)" %
      (np.median(step), np.log(100.0)))

# --cmn: the engine's running mean, followed over the room's noise before the speech, takes the level out:
# the same frames as the plain features (the lead cut, the contour at lag 0, in dry scenes: reverberation
# and noise change it beyond the shift sought), and 20 dB apart in level at one SNR the loud frames' bands
# move by little against ln 100 (in rooms with noise); also through the board's output beam.
for mode, extra, line in (([], "a dry room", "%s %s 0 99 1 dbfs=%d"), ([], "a room", "%s %s 0.3 10 1 dbfs=%d"),
                          (["--beam", "--board", aes], "the board's output beam", "%s %s 0 99 3 95 dbfs=%d"),
                          (["--beam", "--board", aes], "the board's output beam in a room",
                           "%s %s 0.3 10 3 95 dbfs=%d")):
    got = {}
    for db in (-20, -40):
        out = os.path.join(work, "cmn_%d.fea" % -db)
        with open(os.path.join(work, "cmn.txt"), "w") as f:
            f.write(line % (raw, out, db) + "\n")
        check(subprocess.run([dump, "--cmn"] + mode + [os.path.join(work, "cmn.txt")]).returncode == 0,
              "--cmn: %s at %d dBFS is dumped" % (extra, db))
        got[db] = read_fea(out)[:, :24]
    check(len(got[-20]) == len(ref), "--cmn: %s keeps the speech's frames (%d, %d)" % (extra, len(got[-20]), len(ref)))
    n = min(len(got[-20]), len(ref)) - 40
    a = ref[20:20 + n] - ref[20:20 + n].mean()
    corr = [np.corrcoef(a, got[-20].mean(1)[20 + l:20 + l + n])[0, 1] for l in range(-15, 16)]
    if "dry" in extra or " room" not in extra:
        check(int(np.argmax(corr)) == 15 and max(corr) > 0.8,
              "--cmn: %s's contour lines up with the dry speech (lag %d frames, r %.2f)" %
              (extra, int(np.argmax(corr)) - 15, max(corr)))
    else:  # the same SNR at both levels (a clean scene's floor stops at -85 dBFS)
        step = np.median((got[-20] - got[-40])[loud[:len(got[-20])]])
        check(abs(step) < 0.1, "--cmn: 20 dB moves %s's loud frames by %.3f (ln 100 = %.3f without)" %
              (extra, step, np.log(100.0)))

for name, line, mode in (("an unknown key", "%s %s 0 99 1 level=-20", []),
                         ("a level above full scale", "%s %s 0 99 1 dbfs=3", []),
                         ("echo in a one-channel room", "%s %s 0 99 1 echo=" + far, []),
                         ("two noise files", "%s %s 0 99 1 " + far + " " + far, [])):
    with open(os.path.join(work, "bad.txt"), "w") as f:
        f.write(line % (raw, os.path.join(work, "bad.fea")) + "\n")
    r = subprocess.run([dump] + mode + [os.path.join(work, "bad.txt")], capture_output=True, text=True)
    check(r.returncode != 0 and "failed" in r.stderr, "%s is refused" % name)

with open(os.path.join(work, "bad.txt"), "w") as f:
    f.write("%s %s 0 99 3\n" % (raw, os.path.join(work, "bad.fea")))
r = subprocess.run([dump, "--beam", os.path.join(work, "bad.txt")], capture_output=True, text=True)
check(r.returncode != 0 and "failed" in r.stderr, "a beam line without its angle is refused")

if failures:
    sys.exit("%d checks failed" % len(failures))
