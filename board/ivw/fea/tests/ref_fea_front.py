#!/usr/bin/python3
"""Reference check of the wake-word feature front end.

1. An integer emulation of the filter banks (DC removal, pre-emphasis 31785 in Q15, window,
   block-scaled 512-point FFT in 16-bit stages, power, triangular bands, table logarithm and the
   speaker magnitudes) must match the C++ banks bit for bit on random audio, for 24, 40 and 64
   bands with and without the speaker bank, from near silence to near full scale.
2. A float reference (numpy rfft of the pre-emphasised, windowed frame, mel triangles from their
   definition, natural log) must agree with the fixed-point values within 0.05 nat in every band
   within 30 dB of the frame's strongest, and the speaker bank within 5 per cent there.
3. The chains: type 1 windows (static frames, regression deltas of both orders, 11-frame windows
   with the edge frames standing in) against numpy; type 4 and 8 frames and type 2 speaker frames
   against the emulated banks.

usage: ref_fea_front.py <ivw_fea_ref_driver> <tools/gen_ivw_fea_tables folder>
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, sys.argv[2])
import gen_ivw_fea_tables as tables  # noqa: E402  (the rules, not the C++ arrays)

HAM = np.array(tables.hamming(), dtype=np.int64)
COS = np.array(tables.cosine(), dtype=np.int64)
REV = np.array(tables.bit_reverse(), dtype=np.int64)
LN = np.array(tables.ln_table(), dtype=np.int64)
BANK = {b: (np.array([i for i, _ in tables.bank(b, b != 24)], dtype=np.int64),
            np.array([w for _, w in tables.bank(b, b != 24)], dtype=np.int64)) for b in (24, 40, 64)}
I32 = (-2**31, 2**31 - 1)


def wrap16(v):
    return ((v + 32768) & 0xFFFF) - 32768


def norm_l(x):
    x = int(x)
    if x == 0:
        return 0
    if x == -1:
        return 31
    if x < 0:
        x = ~x
    return 31 - x.bit_length()


def table_ln(x, q):
    v = (int(x) + 1) & 0xFFFFFFFF
    n = 32 - v.bit_length()
    m = ((v << n) >> 21) & 1023
    return 2907270 * (31 - n - q) + 128 * int(LN[m])


def emulate(samples, bands, speaker):
    """The fixed-point banks of one 400-sample frame."""
    x = np.asarray(samples, dtype=np.int64)
    mean = int(float(x.sum()) * 0.0025)
    xs = x - mean
    f = np.zeros(512, dtype=np.int64)
    y = np.clip(32768 * xs[1:] - 31785 * xs[:-1], *I32)
    f[1:400] = (y * HAM[1:400]) >> 15
    f[0] = 79 * xs[0]
    peak = 0x8000 | int(np.bitwise_or.reduce(np.abs(f[1:400])))
    d = norm_l(peak)
    s, r = 17 - d, 1 << (16 - d)
    re = np.zeros(512, dtype=np.int64)
    im = np.zeros(512, dtype=np.int64)
    k = np.arange(128)
    p = REV
    re[2 * k] = wrap16((r + f[p] + f[p + 256]) >> s)
    re[2 * k + 1] = wrap16((r + f[p] - f[p + 256]) >> s)
    im[2 * k] = wrap16((r + f[p + 1] + f[p + 257]) >> s)
    im[2 * k + 1] = wrap16((r + f[p + 1] - f[p + 257]) >> s)
    half, t = 2, 7
    while half <= 128:
        span = 2 * half
        j = np.repeat(np.arange(half), 256 // span)
        g = np.tile(np.arange(0, 256, span), half)
        u = g + j
        lo = u + half
        c = COS[j << t]
        m = COS[(j << t) + 128]
        tr = (re[lo] * c - im[lo] * m + 0x4000) >> 15
        ti = (im[lo] * c + re[lo] * m + 0x4000) >> 15
        ru, iu = re[u].copy(), im[u].copy()
        if half != 16:
            re[lo], im[lo] = wrap16((ru - tr + 1) >> 1), wrap16((iu - ti + 1) >> 1)
            re[u], im[u] = wrap16((ru + tr + 1) >> 1), wrap16((iu + ti + 1) >> 1)
        else:
            re[lo], im[lo] = wrap16(ru - tr), wrap16(iu - ti)
            re[u], im[u] = wrap16(ru + tr), wrap16(iu + ti)
        half, t = half * 2, t - 1
    re[256], im[256] = re[0], im[0]
    n = np.arange(128)
    c, sn = COS[n], COS[n + 128]
    rn, rm, inn, imm = re[n].copy(), re[256 - n].copy(), im[n].copy(), im[256 - n].copy()
    A, B = (rn + rm + 1) >> 1, (rm - rn + 1) >> 1
    G, D = (inn + imm + 1) >> 1, (inn - imm + 1) >> 1
    Q = (sn * G + c * B + 0x4000) >> 15
    re[n] = wrap16(A + ((c * G - sn * B + 0x4000) >> 15))
    im[n] = wrap16(Q + D)
    re[256 - n] = wrap16(A + ((sn * B - c * G + 0x4000) >> 15))
    im[256 - n] = wrap16(Q - D)
    a = d - 8
    P = np.minimum(re[1:256] ** 2 + im[1:256] ** 2, I32[1])
    main = None
    if bands:
        idx, w = BANK[bands]
        cw = (P * w) >> 15
        acc = np.zeros(bands + 2, dtype=np.int64)
        np.add.at(acc, idx, P - cw)
        low = idx - 1
        ok = low >= 0
        np.add.at(acc, low[ok], cw[ok])
        acc = np.minimum(acc[:bands], I32[1])
        main = [table_ln(v + 1, 2 * a) >> 8 for v in acc]
    spk = None
    if speaker:
        idx, w = BANK[24]
        M = np.sqrt(P.astype(np.float32)).astype(np.int64)
        cw = (M * w) >> 15
        acc = np.zeros(26, dtype=np.int64)
        np.add.at(acc, idx, M - cw)
        low = idx - 1
        ok = low >= 0
        np.add.at(acc, low[ok], cw[ok])
        spk = [min((int(v) + 1) << (10 - a), I32[1]) for v in acc[:24]]
    return main, spk


def mel(f):
    return 1127.0 * np.log1p(f / 700.0)


def float_banks(samples, bands):
    """Weighted band powers and the 24 weighted band magnitudes, from the definitions."""
    x = np.asarray(samples, dtype=np.float64)
    x = x - x.mean()
    n = np.arange(1, 400)
    y = np.zeros(512)
    y[1:400] = (x[1:] - 0.97 * x[:-1]) * (0.54 - 0.46 * np.cos(2 * np.pi * n / 399))
    y[0] = x[0] * 79 / 32768.0
    X = np.fft.rfft(y)
    pw, mag = np.abs(X[1:256]) ** 2, np.abs(X[1:256])

    def tri(B, v):
        b = np.arange(1, 256)
        u = (B + 1) * mel(31.25 * b) / mel(8000.0) - 1
        idx = np.ceil(u).astype(int)
        lower = idx - u
        out = np.zeros(B + 1)
        np.add.at(out, np.minimum(idx, B), np.where(idx < B, (1 - lower) * v, 0))
        ok = idx - 1 >= 0
        np.add.at(out, (idx - 1)[ok], (lower * v)[ok])
        return out[:B]
    return tri(bands, pw) if bands else None, tri(24, mag)


def audio(n, seed, scale):
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000.0
    chirp = np.sin(2 * np.pi * (200 * t + 1500 * t * t))
    v = scale * (0.5 * rng.standard_normal(n) + 0.7 * chirp + 0.3 * np.sin(2 * np.pi * 3100 * t))
    return np.clip(np.round(v), -32768, 32767).astype(np.int16)


def run(driver, *args):
    out = subprocess.run([driver] + [str(a) for a in args], check=True, capture_output=True, text=True).stdout
    return out.splitlines()


def frames_of(a):
    return [a[s:s + 400] for s in range(0, len(a) - 399, 160)]


def check_fft(driver, work):
    fails = 0
    for seed, scale in ((1, 30.0), (2, 800.0), (3, 6000.0), (4, 14000.0)):
        a = audio(16000, seed, scale)
        path = os.path.join(work, "a%d.raw" % seed)
        a.astype("<i2").tofile(path)
        for bands, speaker in ((24, 24), (40, 24), (64, 0), (0, 24), (40, 0)):
            lines = run(driver, "fft", bands, speaker, path)
            fr = frames_of(a)
            assert len(lines) == len(fr), (len(lines), len(fr))
            worst_ln, worst_mag = 0.0, 0.0
            for k, (line, frame) in enumerate(zip(lines, fr)):
                left, right = line.split("|")
                got_main = [int(v) for v in left.split()]
                got_spk = [int(v) for v in right.split()]
                main, spk = emulate(frame, bands, speaker)
                if bands and got_main != main:
                    print("FAIL: main bank differs from the emulation: seed %d bands %d frame %d\n %s\n %s"
                          % (seed, bands, k, got_main, main))
                    fails += 1
                if speaker and got_spk != spk:
                    print("FAIL: speaker bank differs from the emulation: seed %d frame %d\n %s\n %s"
                          % (seed, k, got_spk, spk))
                    fails += 1
                pw, mag = float_banks(frame, bands)
                if bands:
                    # Bands within 30 dB of the frame's strongest: the 16-bit stages leave a noise
                    # floor some 40 dB below the peak, where the log of course parts ways.
                    strong = pw > pw.max() * 1e-3
                    if strong.any():
                        err = np.abs(np.array(got_main)[strong] / 16384.0 - np.log(pw[strong]))
                        worst_ln = max(worst_ln, float(err.max()))
                if speaker:
                    # Loud frames reach the top of the Q10 range, where the bank saturates.
                    strong = (mag > mag.max() * 10 ** -1.5) & (np.array(got_spk) < I32[1])
                    if strong.any():
                        rel = np.abs(np.array(got_spk)[strong] / 1024.0 / mag[strong] - 1)
                        worst_mag = max(worst_mag, float(rel.max()))
            print("seed %d scale %g bands %d/%d: worst ln error %.4f nat, worst magnitude error %.4f"
                  % (seed, scale, bands, speaker, worst_ln, worst_mag))
            if worst_ln > 0.05:
                print("FAIL: log bands stray %.4f nat from the float reference" % worst_ln)
                fails += 1
            if worst_mag > 0.05:
                print("FAIL: speaker bands stray %.4f from the float reference" % worst_mag)
                fails += 1
    return fails


def regression(a):
    """Deltas along axis 0 with the edge frames standing in for missing neighbours."""
    n = len(a)
    idx = np.arange(n)
    at = lambda off: a[np.clip(idx + off, 0, n - 1)]  # noqa: E731
    s = (at(1) - at(-1)) + 2 * (at(2) - at(-2))
    return (s * 3277) >> 15


def check_chains(driver, work):
    fails = 0
    a = audio(400 + 160 * 57, 9, 2500.0)
    path = os.path.join(work, "chain.raw")
    a.astype("<i2").tofile(path)
    fr = frames_of(a)
    n = len(fr)
    # Type 1: windows of 11 records of 72 values.
    static = np.array([emulate(f, 24, 0)[0] for f in fr], dtype=np.int64)
    d1 = regression(static)
    d2 = regression(d1)
    rec = np.concatenate([static, d1, d2], axis=1)
    lines = [l for l in run(driver, "chain", 1, path) if l.startswith("F")]
    if len(lines) != n:
        print("FAIL: type 1 served %d windows for %d frames" % (len(lines), n))
        return 1
    for c, line in enumerate(lines):
        got = np.array([int(v) for v in line.split()[1:]], dtype=np.int64).reshape(11, 72)
        want = rec[np.clip(np.arange(c - 5, c + 6), 0, n - 1)]
        if not np.array_equal(got, want):
            print("FAIL: type 1 window %d differs from the numpy regression" % c)
            fails += 1
            break
    print("type 1: %d windows checked" % len(lines))
    # Types 4 and 8: the frames themselves; type 2: the speaker frames.
    for typ, bands in ((4, 40), (8, 64)):
        lines = [l for l in run(driver, "chain", typ, path) if l.startswith("F")]
        want = [emulate(f, bands, 0)[0] for f in fr]
        got = [[int(v) for v in l.split()[1:]] for l in lines]
        if got != want:
            print("FAIL: type %d frames differ from the emulated banks" % typ)
            fails += 1
        print("type %d: %d frames checked" % (typ, len(got)))
    lines = run(driver, "chain", 2, path)
    spk = [[float(v) for v in l.split()[1:]] for l in lines if l.startswith("S")]
    want = [[v / 1024.0 for v in emulate(f, 0, 24)[1]] for f in fr]
    if spk != want:
        print("FAIL: type 2 speaker frames differ from the emulated bank / 1024")
        fails += 1
    print("type 2: %d speaker frames checked" % len(spk))
    return fails


def main():
    driver = sys.argv[1]
    with tempfile.TemporaryDirectory() as work:
        fails = check_fft(driver, work) + check_chains(driver, work)
    print("FAILED" if fails else "ok")
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
