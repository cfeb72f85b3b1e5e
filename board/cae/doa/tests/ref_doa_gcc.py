#!/usr/bin/python3
"""Reference for the planar direction estimator's per-hop computation.

Runs ref_doa_dump (path in argv[1]) and recomputes in double precision from the estimator's
formulas: the 11-tap smoothing of the speech flags and their product with the estimator's own
flags; per family the phase-transform cross-spectrum of each member, the correlation
sum_b Re(Q_b exp(-j w_b r_g tau_i)) over the reachable grid, the peak with its main lobe and
side-lobe ratio, the family weight; and the weighted least-squares azimuth, elevation and
confidence.
"""
import math
import os
import sys

import numpy as np

# The reference helpers shared by every stage live with the base stage's tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "base", "tests"))
from ref_base_common import read_dump  # noqa: E402

MICS = 6
BINS = 257
GRID = 61
LOW_BIN = 8
TAPS = np.array([0.0111645, 1 / 24, 1 / 12, 1 / 8, 0.1555021, 1 / 6, 0.1555021, 1 / 8, 1 / 12,
                 1 / 24, 0.0111645])
W0 = 2 * math.pi * 16000 / 512


def peak(gcc):
    p = int(np.argmax(gcc))
    lo = p
    while lo > 0 and gcc[lo - 1] <= gcc[lo]:
        lo -= 1
    hi = p
    while hi < GRID - 1 and gcc[hi + 1] <= gcc[hi]:
        hi += 1
    side = max([1e-8] + [gcc[i] for i in range(GRID) if i < lo or i > hi])
    return p, gcc[p] / side


def main():
    r = read_dump(sys.argv[1], "doa.bin")

    hops, nfam, ngroup = (int(v) for v in r.take("<i4", 3))
    ratios = r.take("<f4", ngroup).astype(float)
    grid = r.take("<f4", GRID).astype(float)
    fams = []
    for _ in range(nfam):
        members, start = (int(v) for v in r.take("<i4", 2))
        mem = r.take("<i4", 3 * members).reshape(members, 3)
        dx, dy, maxt = (float(v) for v in r.take("<f4", 3))
        fams.append((mem, start, dx, dy, maxt))

    bins = np.arange(BINS)
    worst_gcc = 0.0
    worst_az = 0.0
    compared = 0
    for h in range(hops):
        re = r.take("<f4", MICS * BINS).reshape(MICS, BINS).astype(float)
        im = r.take("<f4", MICS * BINS).reshape(MICS, BINS).astype(float)
        fin = r.take("<f4", BINS).astype(float)
        own = r.take("<f4", BINS).astype(float)
        fout = r.take("<f4", BINS).astype(float)
        got = []
        for _ in range(nfam):
            gcc = r.take("<f4", GRID).astype(float)
            tdoa, norm, weight = (float(v) for v in r.take("<f4", 3))
            got.append((gcc, tdoa, norm, weight))
        az_c, el_c, conf_c = (float(v) for v in r.take("<f4", 3))

        pad = np.concatenate([np.zeros(10), fin, np.zeros(20)])
        smooth = np.array([np.dot(TAPS, pad[b + 5:b + 16]) for b in range(BINS)])
        flags = np.where(smooth > 0.3, 1.0, 0.0) * own
        flags[0] = fin[0]
        if not np.array_equal(flags, fout):
            print(f"hop {h}: smoothed flags differ in bins {np.nonzero(flags != fout)[0]}")
            return 1

        x = re + 1j * im
        ws, norms = [], []
        for k, (mem, start, dx, dy, maxt) in enumerate(fams):
            spec = {}
            for a, b, g in mem:
                q = x[a] * np.conj(x[b])
                spec[int(g)] = q * flags / np.sqrt(np.maximum(np.abs(q) ** 2, 1e-16))
            gcc = np.zeros(GRID)
            for i in range(start, GRID - start):
                for g, q in spec.items():
                    ph = W0 * bins[LOW_BIN:] * ratios[g] * grid[i]
                    gcc[i] += np.sum(np.real(q[LOW_BIN:] * np.exp(-1j * ph)))
            scale = sum(np.sum(np.abs(q[LOW_BIN:])) for q in spec.values()) + 1.0
            err = np.max(np.abs(gcc - got[k][0])) / scale
            worst_gcc = max(worst_gcc, err)
            if err > 1e-5:
                print(f"hop {h} family {k}: correlation differs by {err:.2e} of its scale")
                return 1
            order = np.sort(gcc)[::-1]
            p, ratio = peak(gcc)
            if order[0] - order[1] < 1e-4 * scale:
                # A near tie: the float32 sums may pick the other entry; take theirs.
                p, ratio = peak(got[k][0].astype(float))
            if abs(grid[p] - got[k][1]) > 1e-12:
                print(f"hop {h} family {k}: peak at {grid[p]} against {got[k][1]}")
                return 1
            v = grid[p] / maxt
            f = 0.5 if ratio < 1 else (ratio - 0.5 if ratio < 2 else 1.5)
            w = max(f * (0.5 * math.cos(math.pi * v) + 0.5), 0.001)
            if abs(w - got[k][3]) > 1e-4 * max(1.0, w):
                print(f"hop {h} family {k}: weight {w} against {got[k][3]}")
                return 1
            ws.append(w)
            norms.append(v)

        w = np.array(ws) / sum(ws)
        dx = np.array([f[2] for f in fams])
        dy = np.array([f[3] for f in fams])
        v = np.array(norms)
        sxx, sxy, syy = np.sum(w * dx * dx), np.sum(w * dx * dy), np.sum(w * dy * dy)
        bx, by = np.sum(w * dx * v), np.sum(w * dy * v)
        det = sxx * syy - sxy * sxy
        inv = 1e8 if det <= 1e-8 else 1 / det
        X = -(syy * bx - sxy * by) * inv
        Y = -(sxx * by - sxy * bx) * inv
        res = np.sum(w * (dx * X + dy * Y + v) ** 2)
        conf = math.exp(-100 * res)
        rho = math.hypot(X, Y)
        if rho > 1:
            X, Y, el = X / rho, Y / rho, 0.0
        else:
            el = math.degrees(math.asin(math.sqrt(1 - rho * rho)))
        if abs(X) < 0.001:
            az = math.degrees(math.atan(Y / 0.001))
        else:
            az = math.degrees(math.atan(Y / X))
            if X < 0 and Y > 0:
                az += 180
            elif X < 0:
                az -= 180
        d_az = abs((az - az_c + 180) % 360 - 180)
        worst_az = max(worst_az, d_az)
        # Near the plane the elevation hangs on the last bits of X and Y: compare it above.
        el_off = abs(el - el_c) > 0.05 and rho < 0.99
        if d_az > 0.01 or el_off or abs(conf - conf_c) > 1e-4:
            print(f"hop {h}: direction ({az:.3f}, {el:.3f}, {conf:.5f}) against "
                  f"({az_c:.3f}, {el_c:.3f}, {conf_c:.5f})")
            return 1
        compared += 1
    assert r.off == len(r.data), "dump longer than expected"
    print(f"{compared} hops, worst correlation difference {worst_gcc:.2e}, "
          f"worst azimuth difference {worst_az:.4f} deg")
    return 0


if __name__ == "__main__":
    sys.exit(main())
