#!/usr/bin/python3
"""Reference for the dereverberation's prediction and RLS update.

Runs ref_der_dump (path in argv[1]), then recomputes every hop in double-precision complex
numpy from the filter's formulas: delayed observations from the tap positions, a priori
error, weight from microphone 0, gain P y~/den with P block-diagonal over coefficient pairs,
coefficient update, ramped and magnitude-limited prediction subtraction, and the downdate of
P every fourth hop with the 1/0.9995^5 forgetting every twentieth. A fresh filter's start-up
downdates P every second hop and fades the prediction in over 3750 hops; the dump's later hops
are those of a settled filter (fade-in over 260 hops). The outputs of every hop and the final
coefficients must agree with the float32 implementation.
"""
import os
import sys

import numpy as np

# The reference helpers shared by every stage live with the base stage's tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "base", "tests"))
from ref_base_common import read_dump  # noqa: E402

STRIDE = 257
PROC = 256
BAND_START = [0, 64, 128]
BAND_BINS = [64, 64, 128]
SIGMA_INIT = float(np.float32(0.1 / 32768.0))
LAMDA_FLOOR = 99856.0
DEN_FLOOR = 10.0
COEF_LIMIT = 10000.0
SCALE = float(np.float32(1.0025039))
RAMP_HOPS = 260.0
START_RAMP_HOPS = 3750.0


def main():
    r = read_dump(sys.argv[1], "der.bin")

    mics, hops, c = (int(v) for v in r.take("<i4", 3))
    table = [int(v) for v in r.take("<i4", c)]
    slot_mic = [0] + table
    bands = []
    for _ in range(3):
        K, n = (int(v) for v in r.take("<i4", 2))
        pos = [int(v) for v in r.take("<i4", n)]
        bands.append((K, n, pos))

    xs, noises, outs, settled = [], [], [], []
    for _ in range(hops):
        settled.append(int(r.take("<i4", 1)[0]))
        re = r.take("<f4", mics * STRIDE).reshape(mics, STRIDE).astype(np.float64)
        im = r.take("<f4", mics * STRIDE).reshape(mics, STRIDE).astype(np.float64)
        noises.append(r.take("<f4", 20).astype(np.float64))
        ore = r.take("<f4", mics * STRIDE).reshape(mics, STRIDE).astype(np.float64)
        oim = r.take("<f4", mics * STRIDE).reshape(mics, STRIDE).astype(np.float64)
        xs.append(re + 1j * im)
        outs.append(ore + 1j * oim)
    final = []
    for b, (K, n, pos) in enumerate(bands):
        a = r.take("<f4", mics * BAND_BINS[b] * n * 2).reshape(mics, BAND_BINS[b], n, 2)
        final.append(a[..., 0].astype(np.float64) + 1j * a[..., 1])
    assert r.off == len(r.data), "dump longer than expected"

    # State: coefficients G[b][m, bin, k], inverse correlation P[b][bin, k, k'].
    G = [np.zeros((mics, BAND_BINS[b], n), complex) for b, (_, n, _) in enumerate(bands)]
    masks = []
    P = []
    for b, (_, n, _) in enumerate(bands):
        mask = np.zeros((n, n))
        for p in range(n // 2):
            mask[2 * p:2 * p + 2, 2 * p:2 * p + 2] = 1.0
        masks.append(mask)
        P.append(np.tile(SIGMA_INIT * np.eye(n, dtype=complex), (BAND_BINS[b], 1, 1)))

    n_hop = 0
    worst = 0.0
    resets = 0
    for h in range(hops):
        n_hop += 1
        ramp = min(1.0, n_hop / (RAMP_HOPS if settled[h] else START_RAMP_HOPS))
        x = xs[h]
        ys, yts = [], []
        for b, (K, n, pos) in enumerate(bands):
            sl = slice(BAND_START[b], BAND_START[b] + BAND_BINS[b])
            y = np.zeros((BAND_BINS[b], n), complex)
            for k, j in enumerate(pos):
                t, s = divmod(j, c + 1)
                src = h - (K - t)
                if src >= 0:
                    y[:, k] = xs[src][slot_mic[s], sl]
            ys.append(y)
            yts.append(y + noises[h][:n][None, :])
        # Weight from microphone 0's a priori error and periodogram.
        e0 = np.concatenate([x[0, BAND_START[b]:BAND_START[b] + BAND_BINS[b]]
                             - np.sum(np.conj(G[b][0]) * ys[b], axis=1) for b in range(3)])
        phi = np.abs(x[0, :PROC]) ** 2
        lam = np.sqrt(np.maximum(np.minimum(np.abs(e0) ** 2, phi), LAMDA_FLOOR))

        out = np.zeros((mics, PROC), complex)
        quads, gains, dens = [], [], []
        for b, (K, n, pos) in enumerate(bands):
            sl = slice(BAND_START[b], BAND_START[b] + BAND_BINS[b])
            yt = yts[b]
            gain = np.einsum("vij,vj->vi", P[b], yt)
            quad = np.abs(np.sum(gain * np.conj(yt), axis=1))
            den = np.maximum(quad + lam[sl], DEN_FLOOR)
            quads.append(quad)
            gains.append(gain)
            dens.append(den)
            for m in range(mics):
                e = x[m, sl] - np.sum(np.conj(G[b][m]) * ys[b], axis=1)
                G[b][m] = G[b][m] + gain * np.conj(e / den)[:, None]
                z = np.sum(np.conj(G[b][m]) * ys[b], axis=1)
                d = x[m, sl] - ramp * z
                px = np.abs(x[m, sl]) ** 2 + 1e-7
                pd = np.abs(d) ** 2 + 1e-7
                d = np.where(pd > px, d * np.sqrt(px) / np.sqrt(pd), d)
                out[m, sl] = d
            big = np.max(np.abs(G[b]) ** 2, axis=(0, 2)) > COEF_LIMIT
            if big.any():
                resets += int(big.sum())
                G[b][:, big, :] = 0
                P[b][big] = SIGMA_INIT * np.eye(n)
        for b, (K, n, pos) in enumerate(bands):
            bad = (quads[b] < 1e-5) | (quads[b] > 1e20)
            if bad.any():
                resets += int(bad.sum())
                P[b][bad] = SIGMA_INIT * np.eye(n)
                G[b][:, bad, :] = 0
                n_hop = 0
        if n_hop % (4 if settled[h] else 2) == 0:
            for b in range(3):
                u = gains[b] / np.sqrt(dens[b])[:, None]
                P[b] = P[b] - masks[b] * (u[:, :, None] * np.conj(u[:, None, :]))
                if n_hop % 20 == 0:
                    P[b] = P[b] * SCALE

        got = outs[h][:, :PROC]
        scale = np.max(np.abs(x[:, :PROC]))
        err = np.max(np.abs(got - out)) / scale
        worst = max(worst, err)
        if err > 1e-5:
            print(f"hop {h + 1}: output differs from the reference by {err:.3e} of the input scale")
            return 1
        if np.any(outs[h][:, 256] != 0):
            print(f"hop {h + 1}: bin 256 written")
            return 1
        if h == 0 and np.any(got != x[:, :PROC]):
            print("first hop: output differs from the input")
            return 1

    coef_worst = 0.0
    for b in range(3):
        ref = G[b]
        err = np.max(np.abs(final[b] - ref)) / np.max(np.abs(ref))
        coef_worst = max(coef_worst, err)
        if err > 1e-4:
            print(f"band {b}: final coefficients differ by {err:.3e} of their largest magnitude")
            return 1
    # The run must have done something worth comparing.
    last = outs[-1][:, :PROC]
    removed = 1 - np.sum(np.abs(last) ** 2) / np.sum(np.abs(xs[-1][:, :PROC]) ** 2)
    print(f"{hops} hops, worst output difference {worst:.2e} of the input scale, "
          f"worst coefficient difference {coef_worst:.2e}, resets {resets}, energy removed in the last hop {removed:.3f}")
    if removed <= 0:
        print("the filter removed nothing")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
