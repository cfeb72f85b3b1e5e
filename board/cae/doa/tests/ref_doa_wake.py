#!/usr/bin/python3
"""Reference for the wake-up direction search of the planar estimator.

  ref_doa_wake.py DUMP_PROGRAM          random histories through ref_doa_wake_dump
  ref_doa_wake.py --traces FILE         the expected angles of a table of gathered wake-ups

Recomputes in double precision: the window of the history a request covers, the
confidence-weighted azimuth histogram, its circular smoothing with the 11-tap window
(1 - cos(2 pi (k + 1) / 12)) / 2, the highest azimuth over all directions, the highest other local
maximum more than 30 degrees away, the ambiguity test (rival weight at least 0.7 of the peak's,
never for chief -1) and, when ambiguous, the highest azimuth of the chief beam's sector
60 chief +- 30.
"""
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "base", "tests"))
from ref_base_common import Check, read_dump  # noqa: E402

H = 110
MIN_AZ = -179
WIN = (1 - np.cos(2 * np.pi * (np.arange(11) + 1) / 12)) / 2
APART = 30
RATIO = 0.7
# The array engine replaces request windows outside these ranges by 55 and 5.
WAKE_RANGE, KICK_RANGE, DEFAULT_WINDOW = (31, 109), (1, 19), (55, 5)


def window(wake, kick):
    start = 0 if wake + kick > H - 1 else H - wake - kick - 1
    return max(0, min(start, H)), max(0, min(H - kick - 1, H))


def smoothed(az, conf, wake, kick):
    """The smoothed statistic of azimuths -179 .. 180 (index 0 is -179)."""
    start, end = window(wake, kick)
    hist = np.zeros(360)
    for t in range(start, end):
        hist[az[t] - MIN_AZ] += conf[t]
    return np.array([sum(WIN[k] * hist[(i - 5 + k) % 360] for k in range(11)) for i in range(360)])


def sector(chief):
    lo, hi = 60 * chief - 30, 60 * chief + 30
    lo = lo + 360 if lo < MIN_AZ else lo - 360 if lo > 180 else lo
    hi = hi + 360 if hi < MIN_AZ else hi - 360 if hi > 180 else hi
    return [(lo, hi)] if lo < hi else [(MIN_AZ, hi), (lo, 180)]


def gap(a, b):
    d = (a - b) % 360
    return min(d, 360 - d)


def direction(az, conf, wake, kick, chief):
    """(angle, peak, peak weight, rival, rival weight, sector decided), azimuths -179 .. 180."""
    v = smoothed(az, conf, wake, kick)
    peak = int(np.argmax(v)) + MIN_AZ  # the first of equal maxima
    rival, fr = peak, 0.0
    for i in range(360):
        if v[i] > v[i - 1] and v[i] >= v[(i + 1) % 360] and v[i] > fr and gap(i + MIN_AZ, peak) > APART:
            rival, fr = i + MIN_AZ, v[i]
    fp = v[peak - MIN_AZ]
    amb = chief >= 0 and fr >= RATIO * fp
    angle = peak
    if amb:
        best = -0.01
        angle = MIN_AZ
        for lo, hi in sector(chief):
            for a in range(lo, hi + 1):
                if v[a - MIN_AZ] > best:
                    best, angle = v[a - MIN_AZ], a
    return angle, peak, fp, rival, fr, amb, v


def full(a):
    return a + 360 if a < 0 else a


def check_dump(program):
    r = read_dump(program, "wake.bin")
    c = Check()
    cases = int(r.take("<i4", 1)[0])
    counts = {"sector": 0, "all": 0}
    for n in range(cases):
        wake, kick, chief = (int(x) for x in r.take("<i4", 3))
        az = r.take("<i4", H).astype(int)
        conf = r.take("<f4", H).astype(np.float64)
        angle, peak, rival, bsec = (int(x) for x in r.take("<i4", 4))
        fpeak, frival = (float(x) for x in r.take("<f4", 2))
        want = direction(az, conf, wake, kick, chief)
        v = want[6]
        # Near-equal smoothed values may order differently in float and double: such cases are
        # checked only for the weights.
        top = np.sort(v)[::-1]
        c.close(f"case {n}: peak weight", fpeak, want[2], 1e-5, 1e-5)
        c.close(f"case {n}: rival weight", frival, want[4], 1e-5, 1e-5)
        if top[0] - top[1] > 1e-4 * max(top[0], 1.0):
            c.true(f"case {n}: peak {peak} != {want[1]}", peak == want[1])
        boundary = abs(want[4] - RATIO * want[2]) < 1e-4 * max(want[2], 1.0)
        if not boundary:
            c.true(f"case {n}: sector {bsec} != {want[5]}", bsec == int(want[5]))
            if bsec == int(want[5]) and peak == want[1]:
                c.true(f"case {n}: angle {angle} != {want[0]}", angle == want[0])
        counts["sector" if want[5] else "all"] += 1
    # Both outcomes must be exercised.
    c.true(f"cases of both kinds: {counts}", counts["sector"] >= 20 and counts["all"] >= 20)
    print(f"{cases} histories: {counts['all']} answered over all directions, {counts['sector']} by the sector")
    c.finish()


def read_traces(path):
    """The traces of a wake-up table: name, history (azimuth, confidence per hop) and expectation."""
    traces, cur = [], None
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].split()
        if not line:
            continue
        if line[0] == "trace":
            cur = {"name": line[1], "history": [], "expect": None}
            traces.append(cur)
        elif line[0] == "history":
            for run in line[1:]:
                m = re.fullmatch(r"(-?\d+):([0-9.]+)x(\d+)", run)
                if not m:
                    raise ValueError(f"{cur['name']}: bad history run {run}")
                cur["history"] += [(int(m.group(1)), float(m.group(2)))] * int(m.group(3))
        elif line[0] == "expect":
            # The sector's fixed beam is the reported one's unless given.
            sector = int(line[6]) if len(line) > 6 else int(line[1])
            cur["expect"] = tuple(int(x) for x in line[1:5]) + (line[5], sector)
    return traces


def check_traces(path):
    c = Check()
    traces = read_traces(path)
    for tr in traces:
        hist = ([(0, 0.0)] * H + tr["history"])[-H:]
        az = np.array([a for a, _ in hist])
        conf = np.array([w for _, w in hist])
        beam, angle, wake, kick, how, sector = tr["expect"]
        if not (WAKE_RANGE[0] <= wake <= WAKE_RANGE[1] and KICK_RANGE[0] <= kick <= KICK_RANGE[1]):
            wake, kick = DEFAULT_WINDOW
        got = direction(az, conf, wake, kick, sector)
        c.true(f"{tr['name']}: angle {full(got[0])} != expected {angle}", full(got[0]) == angle)
        c.true(f"{tr['name']}: decided by {'sector' if got[5] else 'all'}, expected {how}",
               ("sector" if got[5] else "all") == how)
        print(f"{tr['name']}: peak {full(got[1])} ({got[2]:.3f}), rival {full(got[3])} ({got[4]:.3f}), "
              f"angle {full(got[0])}")
    c.true("traces read", len(traces) > 0)
    c.finish()


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--traces":
        check_traces(sys.argv[2])
    elif len(sys.argv) == 2:
        check_dump(sys.argv[1])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
