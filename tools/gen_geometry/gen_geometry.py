#!/usr/bin/python3
"""Designs the stored geometry tables of the six-microphone circular array (radius 35 mm,
16 kHz, 512-point FFT) and writes them as board/cae/beam/ArrayGeometryTables.cpp.

  gen_geometry.py write <repo>   regenerate the table source inside the repository
  gen_geometry.py check <repo>   design afresh, check every property the engine relies on,
                                 and check that the committed source is what this script writes

Fixed beams: superdirective (minimum-variance, distortionless) beams against a diffuse
noise field that arrives mostly in the horizontal plane, with diagonal loading chosen per bin
so that the white-noise gain never falls below 1/kMaxWeightNorm: the tiny array would
otherwise amplify its own sensor noise without bound at low frequencies. Beam b looks at
b*60 degrees; beam 0 is designed, the others are the same weights turned by b microphones.

Mask classes: twelve directions every 30 degrees (class 2b looks where beam b looks). The
mask stage scores conj(x)^H Rinv conj(x), so a class covariance is built on the conjugated
steering vector a: R = g * (kClassSource * a a^H + kClassDiffuse * Gamma + (1 - kClassDiffuse) I).
The scale g of each bin and class parity sets the Gaussian normalisation det(Rinv)/pi^6
to the values the engine was tuned with: the measured points at bins 3 and 64, log-linear
between them and held above bin 64.
"""
import os
import re
import sys

import numpy as np
from scipy.optimize import brentq
from scipy.special import j0

FS = 16000
NFFT = 512
NBIN = NFFT // 2 + 1
MICS = 6
BEAMS = 6
CLASSES = 12
RADIUS = 0.035            # metres, microphone i at i*60 degrees counter-clockwise
SPEED_OF_SOUND = 343.0    # m/s
FIRST_BIN = 3             # bins 0..2 (below 140 Hz) carry no direction: tables are 0 there

# Noise field of the beam design: share of horizontal-plane (cylindrical) diffuse noise,
# the rest spherically isotropic.
CYLINDRICAL_SHARE = 0.9
# Largest squared weight norm (inverse white-noise gain) a beam may have.
MAX_WEIGHT_NORM = 0.95

# Class covariance shape: coherent source power per microphone and diffuse share of the
# background, both relative to the background power.
CLASS_SOURCE = 1.0 / 6.0
CLASS_DIFFUSE = 0.04
# det(Rinv)/pi^6 of (even classes, odd classes) at the measured bins.
DET_POINTS = {3: (445.73, 229.58), 64: (425.41, 205.93)}

OUTPUT = os.path.join("board", "cae", "beam", "ArrayGeometryTables.cpp")

MIC_ANGLES = np.arange(MICS) * (2.0 * np.pi / MICS)
MIC_XY = np.stack([RADIUS * np.cos(MIC_ANGLES), RADIUS * np.sin(MIC_ANGLES)], axis=1)
MIC_DIST = np.linalg.norm(MIC_XY[:, None, :] - MIC_XY[None, :, :], axis=2)


def omega(k):
    return 2.0 * np.pi * k * FS / NFFT


def steering(k, azimuth):
    """Phase of a plane wave from `azimuth` at each microphone, relative to the centre, as the
    STFT sees it (a microphone nearer the source hears it earlier)."""
    return np.exp(1j * omega(k) * RADIUS * np.cos(MIC_ANGLES - azimuth) / SPEED_OF_SOUND)


def diffuse_coherence(k):
    kd = omega(k) * MIC_DIST / SPEED_OF_SOUND
    return CYLINDRICAL_SHARE * j0(kd) + (1.0 - CYLINDRICAL_SHARE) * np.sinc(kd / np.pi)


def mvdr(k, loading):
    d = steering(k, 0.0)
    x = np.linalg.solve(diffuse_coherence(k) + loading * np.eye(MICS), d)
    return x / np.vdot(d, x)


def design_beam0(k):
    """Weights of beam 0 at bin k (the output is sum_m conj(w_m) x_m)."""
    def excess(log_loading):
        w = mvdr(k, np.exp(log_loading))
        return np.vdot(w, w).real - MAX_WEIGHT_NORM
    lo = -25.0
    if excess(lo) <= 0.0:
        w = mvdr(k, np.exp(lo))
    else:
        w = mvdr(k, np.exp(brentq(excess, lo, 10.0, xtol=1e-13)))
    # The array is symmetric about the look axis and about its centre, so beam 0 must be too:
    # mics 1 and 5, 2 and 4 mirror each other and opposite mics hold conjugate weights.
    sym = np.array([w[0], w[1], np.conj(w[1]), np.conj(w[0]), np.conj(w[1]), w[1]])
    assert np.max(np.abs(sym - w)) < 1e-9, "beam design lost its symmetry"
    return sym


def design_weights():
    """(6 beams, 6 mics, 257 bins) complex weights, float32 parts."""
    w0 = np.zeros((MICS, NBIN), complex)
    for k in range(FIRST_BIN, NBIN):
        w0[:, k] = design_beam0(k)
    wr = w0.real.astype(np.float32)
    wi = w0.imag.astype(np.float32)
    out_r = np.zeros((BEAMS, MICS, NBIN), np.float32)
    out_i = np.zeros((BEAMS, MICS, NBIN), np.float32)
    for b in range(BEAMS):
        for m in range(MICS):
            out_r[b, m] = wr[(m - b) % MICS]
            out_i[b, m] = wi[(m - b) % MICS]
    return out_r, out_i


def det_target(k, parity):
    """det(Rinv)/pi^6 wanted at bin k for classes of the given parity."""
    (k0, (e0, o0)), (k1, (e1, o1)) = sorted(DET_POINTS.items())
    v0, v1 = (e0, e1) if parity == 0 else (o0, o1)
    t = (min(k, k1) - k0) / (k1 - k0)
    return float(np.exp(np.log(v0) + t * (np.log(v1) - np.log(v0))))


def class_inverse(k, parity):
    """Rinv of class `parity` (0: towards mic 0, 1: between mics 0 and 1) at bin k."""
    a = np.conj(steering(k, parity * np.pi / 6.0))
    shape = (CLASS_SOURCE * np.outer(a, np.conj(a)) + CLASS_DIFFUSE * diffuse_coherence(k)
             + (1.0 - CLASS_DIFFUSE) * np.eye(MICS))
    det_shape = np.linalg.det(shape).real
    # det(Rinv) = 1 / (g^6 det(shape)) = pi^6 * target
    g = (np.pi ** 6 * det_target(k, parity) * det_shape) ** (-1.0 / 6.0)
    rinv = np.linalg.inv(g * shape)
    return 0.5 * (rinv + rinv.conj().T)


def design_classes():
    """RinvR, RinvI as (257 bins, 12 classes, 6, 6) float32 and DetRinv as (12, 257)."""
    rr = np.zeros((NBIN, CLASSES, MICS, MICS), np.float32)
    ri = np.zeros((NBIN, CLASSES, MICS, MICS), np.float32)
    det = np.zeros((CLASSES, NBIN), np.float32)
    for k in range(FIRST_BIN, NBIN):
        for parity in (0, 1):
            m = class_inverse(k, parity)
            re = m.real.astype(np.float32)
            im = m.imag.astype(np.float32)
            # exact Hermitian symmetry in single precision
            re = np.triu(re) + np.triu(re, 1).T
            im = np.triu(im, 1) - np.triu(im, 1).T
            stored = re.astype(np.float64) + 1j * im.astype(np.float64)
            d = np.float32(np.linalg.det(stored).real / np.pi ** 6)
            for q in range(MICS):
                c = 2 * q + parity
                idx = (np.arange(MICS) - q) % MICS
                rr[k, c] = re[np.ix_(idx, idx)]
                ri[k, c] = im[np.ix_(idx, idx)]
                det[c, k] = d
    return rr, ri, det


def fmt(values):
    out = []
    for v in np.asarray(values, np.float32).ravel():
        s = str(v if v != 0 else np.float32(0.0))
        if "e" not in s and "." not in s:
            s += ".0"
        out.append(s + "f")
    return out


def table(name, size_name, values):
    items = fmt(values)
    lines = [", ".join(items[i:i + 8]) + "," for i in range(0, len(items), 8)]
    return ["const float %s[%s] = {" % (name, size_name)] + ["    " + l for l in lines] + ["};", ""]


def render():
    wr, wi = design_weights()
    rr, ri, det = design_classes()
    lines = [
        "// Generated by tools/gen_geometry/gen_geometry.py: do not edit by hand.",
        "// Geometry tables of the six-microphone circular array (radius 35 mm, 16 kHz, 512-point",
        "// FFT): fixed-beam weights [beam][mic][bin], inverse class covariances",
        "// [bin][class][row][column] and their normalisations [class][bin].",
        '#include "ArrayGeometryTables.h"',
        "",
    ]
    lines += table("WeightR_mic6_35mm", "kMic6WeightSize", wr)
    lines += table("WeightI_mic6_35mm", "kMic6WeightSize", wi)
    lines += table("RinvR_mic6_35mm", "kMic6RinvSize", rr)
    lines += table("RinvI_mic6_35mm", "kMic6RinvSize", ri)
    lines += table("DetRinv_mic6_35mm", "kMic6DetSize", det)
    return "\n".join(lines), (wr, wi, rr, ri, det)


# ---------------------------------------------------------------------------------------
# Checks

class Checker:
    def __init__(self):
        self.failures = 0

    def expect(self, ok, what):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            self.failures += 1


def check(repo):
    text, (wr, wi, rr, ri, det) = render()
    t = Checker()
    w = wr.astype(np.float64) + 1j * wi.astype(np.float64)
    rinv = rr.astype(np.float64) + 1j * ri.astype(np.float64)

    t.expect(wr.size == 9252 and rr.size == 111024 and det.size == 3084, "table sizes")
    t.expect(not np.any(w[:, :, :FIRST_BIN]) and not np.any(rinv[:FIRST_BIN])
             and not np.any(det[:, :FIRST_BIN]), "bins 0, 1, 2 are exactly 0")

    # Fixed beams.
    rot = all(np.array_equal(w[b, m], w[0, (m - b) % MICS]) for b in range(BEAMS) for m in range(MICS))
    t.expect(rot, "beam b is beam 0 turned by b microphones")
    t.expect(np.array_equal(w[0, 1], w[0, 5]) and np.array_equal(w[0, 2], w[0, 4])
             and np.array_equal(w[0, 1], np.conj(w[0, 2])), "beam 0 symmetric about mics 0-3")
    t.expect(np.abs(wr).max() < 0.45 and np.abs(wi).max() < 0.57,
             "weight parts below 0.45 / 0.57 (max %.4f / %.4f)" % (np.abs(wr).max(), np.abs(wi).max()))
    resp = [abs(np.vdot(w[0, :, k], steering(k, 0.0))) for k in range(FIRST_BIN, NBIN)]
    t.expect(np.max(np.abs(np.array(resp) - 1.0)) < 1e-5, "distortionless towards the look direction")
    norms = (np.abs(w[0]) ** 2).sum(axis=0)[FIRST_BIN:]
    t.expect(norms.max() <= MAX_WEIGHT_NORM * (1 + 1e-5), "white-noise gain floor held")
    example = np.array([-0.2160 - 0.1919j, 0.1988 + 0.4020j, 0.1988 - 0.4020j, -0.2160 + 0.1919j,
                        0.1988 - 0.4020j, 0.1988 + 0.4020j])
    dev = np.abs(w[0, :, 64] - example).max()
    t.expect(dev < 0.08, "bin 64 beam 0 near the reference weights (largest deviation %.4f)" % dev)
    # Directivity: each beam's response peaks at its own direction at 1, 2 and 4 kHz.
    az = np.deg2rad(np.arange(0, 360, 5))
    peaks_ok = True
    for k in (32, 64, 128):
        for b in range(BEAMS):
            r = [abs(np.vdot(w[b, :, k], steering(k, a))) for a in az]
            peaks_ok &= abs(((np.rad2deg(az[int(np.argmax(r))]) - 60 * b) + 180) % 360 - 180) <= 5
    t.expect(peaks_ok, "every beam peaks at b*60 degrees")
    # Diffuse-field directivity index at 2 kHz against delay-and-sum.
    k = 64
    gam = diffuse_coherence(k)
    d = steering(k, 0.0)
    di = 10 * np.log10(1.0 / np.vdot(w[0, :, k], gam @ w[0, :, k]).real)
    di_ds = 10 * np.log10(1.0 / np.vdot(d / 6, gam @ (d / 6)).real)
    t.expect(di > di_ds + 1.0, "directivity at 2 kHz %.1f dB above delay-and-sum %.1f dB" % (di, di_ds))

    # Class covariances.
    herm = np.array_equal(rinv, np.conj(np.swapaxes(rinv, 2, 3)))
    t.expect(herm, "every Rinv matrix is Hermitian")
    rot_ok = True
    for c in range(CLASSES):
        c2 = (c + 2) % CLASSES
        idx = (np.arange(MICS) - 1) % MICS
        rot_ok &= np.array_equal(rinv[:, c2], rinv[:, c][:, idx][:, :, idx])
    t.expect(rot_ok, "class c+2 is class c turned by one microphone")
    t.expect(all(np.array_equal(det[c], det[c % 2]) for c in range(CLASSES)),
             "even classes share one DetRinv row, odd classes the other")
    dets = np.linalg.det(rinv[FIRST_BIN:]).real / np.pi ** 6        # (bins, classes)
    rel = np.abs(dets.T - det[:, FIRST_BIN:]) / det[:, FIRST_BIN:]
    t.expect(rel.max() < 2e-6, "DetRinv = det(Rinv)/pi^6 to single precision (rel %.1e)" % rel.max())
    pos = np.all(np.linalg.eigvalsh(rinv[FIRST_BIN:]) > 0)
    t.expect(pos, "every Rinv matrix is positive definite")
    for kk, (de, do) in DET_POINTS.items():
        t.expect(abs(det[0, kk] - de) < 0.005 and abs(det[1, kk] - do) < 0.005,
                 "DetRinv at bin %d: %.2f / %.2f" % (kk, det[0, kk], det[1, kk]))
    row0 = rinv[64, 0, 0]
    t.expect(abs(row0[0] - 8.9275) < 0.05, "bin 64 class 0 diagonal %.4f (8.9275)" % row0[0].real)
    t.expect(abs(row0[1] - (-0.8834 + 0.4685j)) < 0.05 and row0[5] == row0[1] and row0[4] == row0[2],
             "bin 64 class 0 row 0: %s" % np.array2string(row0, precision=4))
    print("note bin 64 class 1 row 0 starts %.4f, %.4f (reference 8.4255, -1.5509)"
          % (rinv[64, 1, 0, 0].real, rinv[64, 1, 0, 1].real))
    # A plane wave from a beam's direction is scored best by that beam's class; one from
    # between two beams by its own class or one of its two neighbours (the normalisation
    # favours the beam classes, and below 3 kHz 30 degrees are hard to tell apart).
    beam_ok = True
    between_ok = True
    for k in range(FIRST_BIN + 5, NBIN, 4):
        for c in range(CLASSES):
            x = np.conj(steering(k, c * np.pi / 6.0))
            q = np.array([np.vdot(x, rinv[k, cc] @ x).real for cc in range(CLASSES)])
            best = int(np.argmax(det[:, k] / np.power(q, 1.5)))
            if c % 2 == 0:
                beam_ok &= best == c
            else:
                between_ok &= best in (c, (c + 1) % CLASSES, (c - 1) % CLASSES)
    t.expect(beam_ok, "a plane wave from beam b's direction is scored best by class 2b")
    t.expect(between_ok, "a plane wave between two beams is scored best by its class or a neighbour")

    path = os.path.join(repo, OUTPUT)
    try:
        with open(path) as f:
            committed = f.read()
    except OSError:
        committed = None
    same, dev = same_table(committed, text)
    t.expect(same, "%s is what the generator writes (largest difference %.1e)" % (OUTPUT, dev))
    return t.failures


# The design goes through LAPACK, whose last bits depend on the BLAS the machine has installed; the
# committed source is current when its text matches apart from numbers, and every number to
# single precision.
NUMBER = re.compile(r"[-+]?(?:\d+\.\d*|\.\d+|\d+)(?:[eE][-+]?\d+)?f")


def same_table(committed, text):
    if committed is None or NUMBER.sub("#", committed) != NUMBER.sub("#", text):
        return False, float("inf")
    a = np.array([float(m[:-1]) for m in NUMBER.findall(committed)])
    b = np.array([float(m[:-1]) for m in NUMBER.findall(text)])
    if a.size == 0:
        return True, 0.0
    dev = np.abs(a - b) / np.maximum(np.abs(b), 1e-6)
    return bool(dev.max() <= 1e-5), float(dev.max())


def main(argv):
    if len(argv) != 3 or argv[1] not in ("write", "check"):
        print(__doc__)
        return 2
    repo = argv[2]
    if argv[1] == "write":
        text, _ = render()
        with open(os.path.join(repo, OUTPUT), "w") as f:
            f.write(text)
        return 0
    failures = check(repo)
    print("%d failure(s)" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
