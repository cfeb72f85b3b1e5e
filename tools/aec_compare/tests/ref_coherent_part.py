#!/usr/bin/python3
"""The coherent part of a mixture recomputed with numpy: per bin of a 512-point Hann STFT (hop 256) over
the frames inside the spans, numpy's least squares of the output's spectra on the reference's at frame
lags -1, 0, +1.

  ref_coherent_part.py DUMP_PROGRAM WORK_DIR
"""
import sys

import numpy as np

from dump_run import run_dump

FFT, HOP = 512, 256


def frames(x, starts):
    w = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(FFT) / FFT)
    out = np.zeros((len(starts), FFT // 2 + 1), dtype=complex)
    for k, p in enumerate(starts):
        if 0 <= p and p + FFT <= len(x):
            out[k] = np.fft.rfft(w * x[p:p + FFT])
    return out


def main():
    raw = run_dump(*sys.argv[1:3], "coherent.bin")
    n, m = np.frombuffer(raw, "<i8", 2)
    at = 16
    spans = np.frombuffer(raw, "<i8", 2 * m, at).reshape(m, 2)
    at += 16 * m
    out = np.frombuffer(raw, "<f4", n, at).astype(np.float64)
    ref = np.frombuffer(raw, "<f4", n, at + 4 * n).astype(np.float64)
    reference, coherent, rest, energy = np.frombuffer(raw, "<f8", 4, at + 8 * n)

    starts = [p for b, e in spans for p in range(b, e - FFT + 1, HOP)]
    y = frames(out, starts)
    lagged = np.stack([frames(ref, [p + l * HOP for p in starts]) for l in (-1, 0, 1)], axis=2)  # [T, bins, 3]
    c = r = 0.0
    for k in range(y.shape[1]):
        h, *_ = np.linalg.lstsq(lagged[:, k, :], y[:, k], rcond=None)
        fit = lagged[:, k, :] @ h
        c += np.sum(np.abs(fit) ** 2)
        r += np.sum(np.abs(y[:, k] - fit) ** 2)
    want = {"reference": np.sum(np.abs(lagged[:, :, 1]) ** 2), "coherent": c, "rest": r,
            "energy": np.sum(np.abs(y) ** 2)}
    got = {"reference": reference, "coherent": coherent, "rest": rest, "energy": energy}
    bad = [k for k in want if abs(got[k] - want[k]) > 1e-6 * want[k]]
    for k in want:
        print("%-9s numpy %.9g  tool %.9g" % (k, want[k], got[k]))
    # The mixture keeps a known share: the reference's response is coherent, its switched gain and the
    # other sources are not.
    print("kept %.2f dB" % (10 * np.log10(c / want["reference"])))
    if bad:
        sys.exit("differs from numpy: " + ", ".join(bad))


if __name__ == "__main__":
    main()
