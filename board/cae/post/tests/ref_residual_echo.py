#!/usr/bin/python3
"""Numpy reference of the residual-echo estimate: runs ref_residual_echo_dump into a temporary
folder and recomputes, hop by hop in float64 from the dumped spectra, the band powers, the
mean-removed regression of the beam's band power on the echo estimate's, the leakage per band and
its bins, and the residual echo. Also checks what the scene was built to show: the leakage found
while the loudspeaker plays alone, through double talk, and after the path change.

  ref_residual_echo.py <path of ref_residual_echo_dump>
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

BINS = 257
BANDS = 24
MEAN_RATE = 0.016
STEP_SCALE = 0.2
STEP_MAX = 0.1
TRUSTED = 0.5
LEAK_MIN, LEAK_MAX = 1e-3, 1.0
OVER = 8.0
LEAK_START = 1.0 / OVER
FAILURES = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILURES.append(what)


def load(d, name, width):
    return np.fromfile(os.path.join(d, name + ".f32"), dtype=np.float32).astype(np.float64).reshape(-1, width)


def reference(re, im, echo, left, right):
    """Leakage per band and residual per bin for every hop, from the formulas."""
    low = left - 1
    # Band analysis as a matrix: bin k gives (1 - w) to band low(k) and w to band left(k).
    fb = np.zeros((BANDS, 256))
    fb[low, np.arange(256)] += 1.0 - right
    fb[left, np.arange(256)] += right
    hops = re.shape[0]
    leaks, residuals = np.zeros((hops, BANDS)), np.zeros((hops, BINS))
    mean_b = mean_e = None
    cross, var, weight = np.zeros(BANDS), np.zeros(BANDS), np.zeros(BANDS)
    leak = np.full(BANDS, LEAK_START)
    for h in range(hops):
        beam = fb @ (re[h, :256] ** 2 + im[h, :256] ** 2)
        ech = fb @ echo[h, :256]
        if mean_b is None:
            mean_b, mean_e = beam.copy(), ech.copy()
        d_b, d_e = beam - mean_b, ech - mean_e
        on = ech > 0
        mean_b = np.where(on, mean_b + MEAN_RATE * d_b, mean_b)
        mean_e = np.where(on, mean_e + MEAN_RATE * d_e, mean_e)
        step = np.where(beam > 0, np.minimum(STEP_SCALE * ech / np.where(beam > 0, beam, 1.0), STEP_MAX), STEP_MAX)
        step = np.where(on, step, 0.0)
        cross = cross + step * (d_b * d_e - cross)
        var = var + step * (d_e * d_e - var)
        weight = weight + step * (1.0 - weight)
        fitted = np.clip(cross / np.where(var > 0, var, 1.0), LEAK_MIN, LEAK_MAX)
        trust = np.minimum(weight / TRUSTED, 1.0)
        leak = np.where(on & (var > 0), trust * fitted + (1 - trust) * LEAK_START, leak)
        leaks[h] = leak
        per_bin = np.empty(BINS)
        per_bin[:256] = leak[left] * right + leak[low] * (1.0 - right)
        per_bin[256] = leak[-1]
        residuals[h] = OVER * per_bin * echo[h]
    return leaks, residuals


def main():
    dump = sys.argv[1]
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([dump, d], check=True)
        re, im, echo = load(d, "re", BINS), load(d, "im", BINS), load(d, "echo", BINS)
        got_leak, got_res = load(d, "leak", BANDS), load(d, "residual", BINS)
        left = load(d, "fb_left", 256)[0].astype(int)
        right = load(d, "fb_right", 256)[0]
    leaks, residuals = reference(re, im, echo, left, right)
    err_leak = np.max(np.abs(got_leak - leaks) / leaks)
    expect(err_leak < 1e-4, "leakage per band against the reference (rel %.1e)" % err_leak)
    scale = np.maximum(residuals, 1e-6 * residuals.max())
    err_res = np.max(np.abs(got_res - residuals) / scale)
    expect(err_res < 1e-4, "residual echo per bin against the reference (rel %.1e)" % err_res)
    expect(np.all(got_res[100:400] == 0.0), "no echo estimate, no residual")
    # The scene's leakage is 0.01 of the echo before the path change and 0.2 after it; the echo
    # power passed in is twice the echo's, so the leakage found is half of that.
    db = lambda x: 10.0 * np.log10(x)
    alone = db(np.median(got_leak[90:100, 2:22]))
    expect(abs(alone - db(0.005)) < 1.5, "loudspeaker alone: leakage %.1f dB (scene -23.0 dB)" % alone)
    # The talker heard while the loudspeaker was silent must not count when it plays again.
    back = db(np.median(got_leak[402:420, 2:22]))
    expect(abs(back - db(0.005)) < 3.0, "loudspeaker back after a talker alone: leakage %.1f dB (scene -23.0 dB)" % back)
    # A talker 20 dB over the residual does not drive the leakage up (the whole echo estimate
    # would take the talker with it).
    double_talk = db(np.median(got_leak[450:550, 2:22]))
    expect(abs(double_talk - db(0.005)) < 3.0, "double talk: leakage %.1f dB (scene -23.0 dB)" % double_talk)
    changed = db(np.median(got_leak[690:700, 2:22]))
    expect(abs(changed - db(0.1)) < 3.0, "after the path change: leakage %.1f dB (scene -10.0 dB)" % changed)
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
