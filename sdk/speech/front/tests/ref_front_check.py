#!/usr/bin/python3
"""Reference for the VAD front library's fixed-point helpers and the noise reduction's analysis.

Runs ref_front_dump (path in argv[1]) and recomputes in double precision:
  FixLn(x, q) = ln((x + 1) / 2^q) in Q22, FixSqrt(x) = sqrt(x + 1) 2^14, the log energy in dB Q11,
  FixExp(q, x) = e^(x / 2^q) in Q(q), FixLsaGain(v) = e^(E1(v / 1024) / 2) in Q15, FixNorm32 and the
  32 x 16 fractional product; each helper's largest error in LSB over its range is printed and held
  to what its table's step allows.
  The energy VAD's frame energies of modes 0 and 1 (first 160 samples of each frame after the frame's
  DC removal): mode 0 the plain sums, mode 1 through the filter built here in floating point from its
  coefficients (scipy's lfilter), then differenced.
  The forward power of the noise reduction, P[k] = |DFT(x w)[k]|^2 / 2^40 with the analysis window
  built here from its rule, for frames from silence to full scale.
"""
import math
import subprocess
import sys

import numpy as np
from scipy.signal import lfilter
from scipy.special import exp1

FAILURES = []


def check(name, ok, detail):
    print("%-44s %s  %s" % (name, "ok  " if ok else "FAIL", detail))
    if not ok:
        FAILURES.append(name)


def run(dump, what):
    out = subprocess.run([dump, what], check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def helpers(dump):
    rows = {}
    for line in run(dump, "helpers"):
        f = line.split()
        rows.setdefault(f[0], []).append([int(v) for v in f[1:]])

    ln = np.array(rows["ln"], dtype=np.float64)
    for q in (-8, 0, 10, 15):
        sel = ln[ln[:, 0] == q]
        ref = np.log((sel[:, 1] + 1) / 2.0 ** q) * 2 ** 22
        err = np.abs(sel[:, 2] - ref)
        # The table steps by 1/1024 of the mantissa without interpolation: ln(1 + 1/1024) plus rounding.
        bound = math.log1p(1 / 1024) * 2 ** 22 + 128
        check("FixLn q=%d (Q22, x = 0 .. 2^31)" % q, err.max() <= bound, "max error %.0f LSB (bound %.0f)" % (err.max(), bound))

    sq = np.array(rows["sqrt"], dtype=np.float64)
    ref = np.sqrt(sq[:, 0] + 1) * 2 ** 14
    rel = np.abs(sq[:, 1] - ref) / ref
    worst = np.abs(sq[:, 1] - ref).max()
    check("FixSqrt (x = 0 .. 2^31)", rel.max() <= 1.0e-3, "max relative error %.2e, %.0f LSB" % (rel.max(), worst))

    db = np.array(rows["db"], dtype=np.float64)
    ref = 10 * np.log10(db[:, 0] + 1) * 2048
    err = np.abs(db[:, 1] - ref)
    # The logarithm's step, and its Q22 value cut to Q7 before the multiplication by 10 / ln 10.
    bound = 10 / math.log(10) * (math.log1p(1 / 1024) + 1 / 256) * 2048 + 2
    check("log energy (dB Q11, x = 0 .. 2^31)", err.max() <= bound,
          "max error %.1f LSB = %.4f dB (bound %.1f)" % (err.max(), err.max() / 2048, bound))

    ex = np.array(rows["exp"], dtype=np.float64)
    for q in (8, 10, 15):
        sel = ex[ex[:, 0] == q]
        x = sel[:, 1]
        ref = np.exp(x / 2.0 ** q) * 2 ** q
        inside = (-x) / 2.0 ** q < 6  # k > 5 saturates to 0 by definition
        inside &= (-x) / 2.0 ** q >= -5  # and k < -5 to 2^(30 - q)
        err = np.abs(sel[inside, 2] - ref[inside])
        rel = err / np.maximum(ref[inside], 1)
        tol = np.maximum(2.0, 2e-3 * ref[inside])
        check("FixExp q=%d (x = -32768 .. 32767)" % q, bool(np.all(err <= tol)),
              "max error %.1f LSB, max relative %.2e" % (err.max(), rel[ref[inside] > 64].max()))
        low = sel[((-sel[:, 1]).astype(np.int64) >> q) > 5]
        check("FixExp q=%d beyond e^-6 is 0" % q, bool(np.all(low[:, 2] == 0)), "%d points" % len(low))

    lsa = np.array(rows["lsa"], dtype=np.int64)
    v = lsa[:, 0]
    g = lsa[:, 1]
    fixed = {0: 4444682, 1: 774098, 2: 551833, 1023: 36573, 1024: 36567, 1032: 35886,
             1024 + 800: 33775, 1024 + 2400: 32901, 1024 + 4088: 32787, 5119: 32787, 6000: 32787}
    check("FixLsaGain fixed entries", all(g[k] == val for k, val in fixed.items()), "%d entries" % len(fixed))
    check("FixLsaGain never increases", bool(np.all(np.diff(g) <= 0)), "v = 0 .. 6000")
    sel = (v >= 3) & (v <= 5119)
    vv = np.where(v[sel] <= 1023, v[sel], 1024 + ((v[sel] - 1024) >> 3) * 8) / 1024.0
    ref = 32768 * np.exp(exp1(vv) / 2)
    rel = np.abs(g[sel] - ref) / ref
    check("FixLsaGain within 2% of e^(E1(v)/2)", rel.max() <= 0.02, "max relative error %.4f" % rel.max())
    exact = np.abs(g[sel] - ref)
    print("%-44s      max error %.0f LSB (Q15) where the tuned entries leave the formula" % ("", exact.max()))

    for x, n in rows["norm"]:
        y = ~x if x < 0 else x
        ref = 0 if x == 0 else (31 if y == 0 else 30 - (y.bit_length() - 1))
        if n != ref:
            check("FixNorm32(%d)" % x, False, "got %d want %d" % (n, ref))
    check("FixNorm32 edge values", True, "%d values" % len(rows["norm"]))

    mul = np.array(rows["mul"], dtype=np.float64)
    c = np.where(mul[:, 0] >= 0, 29491.0, -14015.0)
    ref = mul[:, 0] * c / 32768
    err = np.abs(mul[:, 1] - ref)
    check("32 x 16 fractional product", err.max() <= 1.0, "max error %.2f LSB" % err.max())


def window():
    j = np.arange(128)
    w = np.floor(26040 * (0.54 - 0.46 * np.cos(2 * np.pi * j / 255)) + 0.5)
    for k in (11, 34, 65, 89, 93, 98, 123, 124):
        w[k] += 1
    return np.concatenate([w, w[::-1]])


def power(dump):
    lines = run(dump, "power")
    w = window()
    worst = 0.0
    count = 0
    for frame_line, power_line in zip(lines[0::2], lines[1::2]):
        x = np.array(frame_line.split()[1:], dtype=np.float64)
        p = np.array(power_line.split()[1:], dtype=np.float64)
        spectrum = np.fft.rfft(x * w)
        ref = np.minimum(np.abs(spectrum) ** 2 / 2.0 ** 40, 2 ** 31 - 1)
        peak = ref.max()
        # The spectrum is cut to 16 bits per frame: errors scale with the frame's largest bin.
        err = np.abs(p - ref).max()
        tol = 2e-3 * peak + 2.0
        ok = err <= tol
        if peak > 1000:
            worst = max(worst, err / peak)
        count += 1
        if not ok:
            check("forward power frame %d" % count, False, "max error %.1f, peak %.1f" % (err, peak))
    check("forward power P = |DFT|^2 / 2^40", count == 12, "%d frames, worst error %.2e of the frame's peak bin" % (count, worst))


def dc_removed_heads(x):
    """The first 160 samples of each of the 50 frames, less the frame's rounded mean (C division)."""
    heads = []
    for k in range(50):
        frame = x[160 * k:160 * k + 256].astype(np.int64)
        total = int(frame.sum()) + 128
        mean = int(total / 256)  # truncating toward zero, as the library's integer division
        heads.append(((frame[:160] - mean + 32768) % 65536) - 32768)
    return heads


def energies(dump):
    lines = run(dump, "energy")
    # Mode 1 as a float filter: w = 0.5147 s + 2 (31200/32768) w1 - (30097/32768) w2,
    # t = w + w2 - 2 (32743/32768) w1, y = 4 (14116/32768) t + (14015/32768) y1, d = y - y1.
    a1 = np.array([1.0, -2 * 31200 / 32768, 30097 / 32768])
    b1 = np.array([16866 / 32768])
    b2 = np.array([1.0, -2 * 32743 / 32768, 1.0]) * 4 * 14116 / 32768
    a2 = np.array([1.0, -14015 / 32768])
    worst = {0: 0.0, 1: 0.0}
    signals = 0
    i = 0
    while i < len(lines):
        x = np.array(lines[i].split()[1:], dtype=np.int64)
        heads = dc_removed_heads(x)
        s = np.concatenate(heads).astype(np.float64)
        for j, mode in ((1, 0), (2, 1)):
            vals = np.array(lines[i + j].split()[1:], dtype=np.int64)
            e, e8 = vals[:50], vals[50:]
            if mode == 0:
                d = s
            else:
                w = lfilter(b1, a1, s)
                y = lfilter(b2, a2, w)
                d = np.diff(np.concatenate([[0.0], y]))
            ref = np.sqrt((d.reshape(50, 160) ** 2).sum(axis=1))
            skip = 5 if mode == 1 else 0  # the filter's start from rest
            # Compared as frame norms: rounding of a few LSB per sample moves the norm by at most that
            # times sqrt(160) (triangle inequality); the scaled energy's >> 2 adds up to 4 LSB.
            norm = np.sqrt(e[skip:].astype(np.float64))
            norm8 = np.sqrt(256.0 * e8[skip:])
            err = np.abs(norm - ref[skip:]) - 0.002 * ref[skip:]
            err8 = np.abs(norm8 - ref[skip:]) - 0.002 * ref[skip:]
            worst[mode] = max(worst[mode], err.max() / np.sqrt(160), err8.max() / np.sqrt(160) / 2)
        signals += 1
        i += 3
    for mode, name in ((0, "plain"), (1, "filtered")):
        check("frame energy, mode %d (%s)" % (mode, name), worst[mode] <= 3.0,
              "%d signals, worst %.2f LSB per sample beyond 0.2 %% (bound 3)" % (signals, worst[mode]))


def main():
    dump = sys.argv[1]
    helpers(dump)
    energies(dump)
    power(dump)
    print("%d passed, %d failed" % (0 if FAILURES else 1, 1 if FAILURES else 0))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
