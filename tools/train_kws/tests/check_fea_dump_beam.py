#!/usr/bin/python3
"""kws_fea_dump's beam mode keeps the speech's frames where its labels are.

  check_fea_dump_beam.py KWS_FEA_DUMP WORK

The trainer labels a beam utterance's frames from the dry speech's phone times, so the beam's features
must start with the speech: the array engine's latency and the noise-only lead cut, frame for frame.
A speech-like signal (voiced bursts with pauses, numpy) is dumped once through one dry channel and once
through the six-microphone scene and the array engine's beam facing the talker from several angles;
the loudness contours of the two (the mean of the 24 bands per frame) must line up at lag 0 and agree
in length. A beam line without its angle is refused.
"""
import os
import subprocess
import sys

import numpy as np

dump, work = sys.argv[1:3]
os.makedirs(work, exist_ok=True)
failures = []


def check(ok, what):
    print(("ok: " if ok else "FAIL: ") + what)
    if not ok:
        failures.append(what)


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

for angle in (0, 95, 250):
    out = os.path.join(work, "beam_%d.fea" % angle)
    with open(os.path.join(work, "beam.txt"), "w") as f:
        f.write("%s %s 0 99 3 %d\n" % (raw, out, angle))
    check(subprocess.run([dump, "--beam", os.path.join(work, "beam.txt")]).returncode == 0,
          "the beam at %d degrees is dumped" % angle)
    got = read_fea(out)[:, :24].mean(1)
    check(len(got) == len(ref), "as many frames as the dry speech at %d degrees (%d, %d)" % (angle, len(got), len(ref)))
    n = min(len(got), len(ref)) - 40
    a = ref[20:20 + n] - ref[20:20 + n].mean()
    lags = range(-15, 16)
    corr = [np.corrcoef(a, got[20 + l:20 + l + n])[0, 1] for l in lags]
    best = list(lags)[int(np.argmax(corr))]
    check(best == 0 and max(corr) > 0.8,
          "the beam's contour lines up with the dry speech at %d degrees (lag %d frames, r %.2f)" %
          (angle, best, max(corr)))

with open(os.path.join(work, "bad.txt"), "w") as f:
    f.write("%s %s 0 99 3\n" % (raw, os.path.join(work, "bad.fea")))
r = subprocess.run([dump, "--beam", os.path.join(work, "bad.txt")], capture_output=True, text=True)
check(r.returncode != 0 and "failed" in r.stderr, "a beam line without its angle is refused")

if failures:
    sys.exit("%d checks failed" % len(failures))
