#!/usr/bin/python3
"""The loudspeaker models recomputed with numpy and scipy from their formulas, on the signal and levels
of speaker_model_dump, with the symmetries each must have, the asymmetric sigmoid at a few points worked
out by hand and the resonance's frequency response.

  ref_speaker_model.py DUMP_PROGRAM WORK_DIR
"""
import sys

import numpy as np

from dump_run import run_dump
from scipy import signal

RATE = 16000
LINEAR, SOFT, HARD, ONE_SIDED, EVEN, RESONANT, SIGMOID = range(7)


def peaking(f0, q, gain_db):
    """The audio equaliser cookbook's peaking filter."""
    a = 10 ** (gain_db / 40)
    w0 = 2 * np.pi * f0 / RATE
    alpha = np.sin(w0) / (2 * q)
    b = [1 + alpha * a, -2 * np.cos(w0), 1 - alpha * a]
    den = [1 + alpha / a, -2 * np.cos(w0), 1 - alpha / a]
    return np.array(b) / den[0], np.array(den) / den[0]


def sigmoid(u):
    v = 1.5 * u - 0.3 * u * u
    a = np.where(v > 0, 4.0, 0.5)
    return 4 * (2 / (1 + np.exp(-a * v)) - 1)


def model(kind, x, level):
    if kind == LINEAR:
        return x
    if kind == SOFT:
        return level * np.tanh(x / level)
    if kind == HARD:
        return np.clip(x, -level, level)
    if kind == ONE_SIDED:
        return np.minimum(x, level)
    if kind == EVEN:
        bend = 0.5 * level * np.tanh(x / level) ** 2
        return x + signal.lfilter([1, -1], [1, -0.995], bend)
    if kind == RESONANT:
        b, a = peaking(400.0, 2.5, 10.0)
        return level * np.tanh(signal.lfilter(b, a, x) / level)
    if kind == SIGMOID:
        cut = level * np.max(np.abs(x))
        return cut * sigmoid(np.clip(x / cut, -1, 1))
    raise ValueError(kind)


def main():
    raw = run_dump(*sys.argv[1:3], "speaker_model.bin")
    n, count = np.frombuffer(raw, "<i8", 2)
    at = 16
    cases = []
    for _ in range(count):
        kind = int(np.frombuffer(raw, "<i4", 1, at)[0])
        level = float(np.frombuffer(raw, "<f8", 1, at + 4)[0])
        cases.append((kind, level))
        at += 12
    x = np.frombuffer(raw, "<f4", n, at).astype(np.float64)
    at += 4 * n
    failures = []
    for kind, level in cases:
        y = np.frombuffer(raw, "<f4", n, at).astype(np.float64)
        z = np.frombuffer(raw, "<f4", n, at + 4 * n).astype(np.float64)
        at += 8 * n
        scale = np.max(np.abs(x))
        for name, got, want in (("x", y, model(kind, x, level)), ("-x", z, model(kind, -x, level))):
            err = np.max(np.abs(got - want)) / scale
            if err > 2e-6:
                failures.append(f"model {kind} level {level} on {name}: off by {err:.2e} of the peak")
        # Symmetries: the clips, the resonance before a soft clip and the line are odd; the even
        # model's bend is the same for x and -x; the others are lopsided.
        if kind in (LINEAR, SOFT, HARD, RESONANT) and np.max(np.abs(y + z)) > 1e-6 * scale:
            failures.append(f"model {kind}: not odd")
        if kind == EVEN and np.max(np.abs((y - x) - (z + x))) > 1e-5 * scale:
            failures.append("even model: its bend differs between x and -x")
        if kind in (ONE_SIDED, SIGMOID) and np.max(np.abs(y + z)) < 0.01 * scale:
            failures.append(f"model {kind}: symmetric")
        if kind in (HARD, ONE_SIDED, SOFT) and np.max(y) > level * (1 + 1e-6):
            failures.append(f"model {kind}: over its level {level}")
        if kind in (HARD, ONE_SIDED) and abs(np.max(y) - level) > 1e-3:
            failures.append(f"model {kind}: never reaches its level {level}")
        if kind == HARD and abs(np.min(y) + level) > 1e-3:
            failures.append("hard clip: never reaches its negative level")
        if kind == SIGMOID:
            # Cut at level times the peak, the sigmoid's ends: 4 (2 / (1 + e^-4.8) - 1) and
            # 4 (2 / (1 + e^0.9) - 1).
            cut = level * scale
            if abs(np.max(y) - cut * 3.934699430774721) > 1e-5 * cut or \
               abs(np.min(y) - cut * -1.687596021000032) > 1e-5 * cut:
                failures.append(f"sigmoid {level}: ends {np.max(y) / cut}, {np.min(y) / cut}")
    for u, want in ((1.0, 3.934699430774721), (-1.0, -1.687596021000032), (0.5, 3.496213151544028),
                    (-0.5, -0.8134974414628542), (0.0, 0.0)):
        if abs(sigmoid(np.array(u)) - want) > 1e-12:
            failures.append(f"reference sigmoid at {u}")
    # The resonance: +10 dB at 400 Hz and nowhere more, 0 dB at DC and at Nyquist.
    b, a = peaking(400.0, 2.5, 10.0)
    f, h = signal.freqz(b, a, worN=np.linspace(0, RATE / 2, 8001), fs=RATE)
    db = 20 * np.log10(np.abs(h))
    if abs(db[400] - 10.0) > 1e-9 or abs(f[np.argmax(db)] - 400.0) > 1.0 or abs(db[0]) > 1e-9 or abs(db[-1]) > 1e-9:
        failures.append(f"resonance: {db[400]:.3f} dB at 400 Hz, peak at {f[np.argmax(db)]} Hz")
    for line in failures:
        print(line)
    print(f"{len(cases)} models, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
