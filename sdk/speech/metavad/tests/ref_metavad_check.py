#!/usr/bin/python3
"""Reference for the model VAD's features and network, in double precision from the formulas.

usage: ref_metavad_check.py <metavad_model_writer> <ref_metavad_dump> <work folder>

Writes the energy network with the writer command, runs the dump at 8 and 16 kHz and recomputes:
  PLP statics per frame: mean removal, pre-emphasis 0.97, Hamming window, |FFT| into 24 triangular mel
  channels, equal loudness, cube root (0.33), autocorrelation as the inverse DFT of the symmetric
  26-point auditory spectrum, LPC of order 12 by a Toeplitz solve (scipy), the cepstrum of the
  all-pole model from the log of its spectrum on a fine grid (not the recursion), the sinusoidal lifter
  and ln of the prediction error.
  The classifier input of each classified frame: statics with frames -9..-1 as copies of frame 0,
  deltas 0.1 (x[j+1] - x[j-1]) + 0.2 (x[j+2] - x[j-2]) and the same over the deltas, 5 frames of 39.
  The speech score: the model file parsed here from its layout, input scaling, layers and softmax.
"""
import os
import struct
import subprocess
import sys

import numpy as np
from scipy.linalg import solve_toeplitz

FAILURES = []


def check(name, ok, detail):
    print("%-52s %s  %s" % (name, "ok  " if ok else "FAIL", detail))
    if not ok:
        FAILURES.append(name)


def mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def plp(frame, rate):
    n = len(frame)
    nfft = 512 if rate == 16000 else 256
    x = frame.astype(np.float64)
    x = x - x.mean()
    y = np.empty_like(x)
    y[1:] = x[1:] - 0.97 * x[:-1]
    y[0] = 0.03 * x[0]
    y *= 0.54 - 0.46 * np.cos(2 * np.pi * np.arange(n) / (n - 1))
    mag = np.abs(np.fft.rfft(y, nfft))
    # Triangular channels peaking at 24 of 25 points evenly spaced in mel between 0 and rate / 2.
    lo, hi = mel(0.0), mel(rate / 2.0)
    pts = lo + (np.arange(25) + 1) * (hi - lo) / 25.0
    edges = np.concatenate(([lo], pts))
    fb = np.zeros((24, nfft // 2 + 1))
    for k in range(1, nfft // 2):
        m = mel(k * rate / nfft)
        for c in range(24):
            left, centre, right = edges[c], edges[c + 1], edges[c + 2]
            if left < m <= centre:
                fb[c, k] = (m - left) / (centre - left)
            elif centre < m < right:
                fb[c, k] = (right - m) / (right - centre)
    ch = fb @ mag
    fc = 700.0 * (np.exp(pts[:24] / 1127.0) - 1.0)
    f2 = fc * fc
    eql = (f2 / (f2 + 1.6e5)) ** 2 * (f2 + 1.44e6) / (f2 + 9.61e6)
    a = (np.maximum(ch, 1.0) * eql) ** 0.33
    a = np.concatenate(([a[0]], a, [a[-1]]))
    # Inverse DFT of the even 50-point spectrum a[0], a[1..24], a[25], a[24..1].
    even = np.concatenate((a, a[-2:0:-1]))
    r = np.real(np.fft.ifft(even))[:13]
    pred = solve_toeplitz(r[:12], r[1:13])
    err = r[0] - pred @ r[1:13]
    # Cepstrum of 1 / A(z), A(z) = 1 - sum pred z^-j, from ln|1/A| on a fine grid.
    grid = 8192
    A = np.fft.fft(np.concatenate(([1.0], -pred)), grid)
    ceps = np.real(np.fft.ifft(-np.log(np.abs(A)))) * 2.0
    c = ceps[1:13] * (1.0 + 11.0 * np.sin(np.pi * np.arange(1, 13) / 22.0))
    return np.concatenate((c, [np.log(err)]))


def read_model(path):
    blob = open(path, "rb").read()
    u16 = lambda at: struct.unpack_from("<H", blob, at)[0]
    u32 = lambda at: struct.unpack_from("<I", blob, at)[0]

    def matrix(at):
        rows, cols, data = u32(at), u32(at + 4), at + u32(at + 12)
        return np.array(struct.unpack_from("<%df" % (rows * cols), blob, data), dtype=np.float64).reshape(rows, cols)

    layers = []
    for i in range(u16(66)):
        w = matrix(u32(72 + 4 * i))
        b = matrix(u32(96 + 4 * i)).ravel() if u16(132 + 2 * i) else np.zeros(w.shape[0])
        layers.append((w, b, u16(120 + 2 * i) != 0))
    n, blocks = u16(144), u16(146)
    scale = np.array(struct.unpack_from("<%df" % n, blob, u32(148)))
    mean = np.array(struct.unpack_from("<%df" % n, blob, u32(152)))
    return layers, np.tile(scale, blocks), np.tile(mean, blocks)


def forward(model, x):
    layers, scale, mean = model
    v = (x - mean) * scale
    for w, b, logistic in layers:
        v = w @ v + b
        if logistic:
            v = 1.0 / (1.0 + np.exp(-v))
    e = np.exp(v - v.max())
    return (e / e.sum())[0]


def deltas(x):
    d = np.zeros_like(x)
    d[2:-2] = 0.1 * (x[3:-1] - x[1:-3]) + 0.2 * (x[4:] - x[:-4])
    return d


def run(writer, dump, work, rate):
    model_path = os.path.join(work, "metavad_energy.bin")
    subprocess.run([writer, model_path], check=True)
    model = read_model(model_path)
    out = subprocess.run([dump, model_path, str(rate)], check=True, capture_output=True, text=True).stdout
    samples, statics, inputs = None, {}, {}
    for line in out.splitlines():
        f = line.split()
        if f[0] == "samples":
            samples = np.array([int(v) for v in f[2:]], dtype=np.int64)
        elif f[0] == "plp":
            statics[int(f[1])] = np.array([float(v) for v in f[2:]])
        elif f[0] == "input":
            inputs[int(f[1])] = np.array([float(v) for v in f[2:]])
    shift, length = (160, 320) if rate == 16000 else (80, 160)

    ref = np.array([plp(samples[k * shift:k * shift + length], rate) for k in range(len(statics))])
    got = np.array([statics[k] for k in range(len(statics))])
    cerr = np.abs(got[:, :12] - ref[:, :12]).max()
    eerr = np.abs(got[:, 12] - ref[:, 12]).max()
    scale = np.abs(ref[:, :12]).max()
    check("%d Hz: cepstra c1..c12 of %d frames" % (rate, len(ref)), cerr <= 2e-3 * scale,
          "max error %.2e (largest value %.2f)" % (cerr, scale))
    check("%d Hz: ln E" % rate, eerr <= 2e-3, "max error %.2e (range %.2f .. %.2f)" % (eerr, ref[:, 12].min(), ref[:, 12].max()))

    # Frames -9..-1 repeat frame 0; deltas over the padded statics.
    padded = np.vstack([np.repeat(ref[:1], 9, axis=0), ref])
    d = deltas(padded)
    dd = deltas(d)
    feats = np.hstack([padded, d, dd])
    worst_in, worst_score, n = 0.0, 0.0, 0
    for k, row in sorted(inputs.items()):
        if k + 2 >= len(ref) - 2:
            break
        want = np.concatenate([feats[k + 9 + o] for o in (-2, -1, 0, 1, 2)])
        scale_in = np.maximum(np.abs(want), 1.0)
        worst_in = max(worst_in, (np.abs(row[:195] - want) / scale_in).max())
        worst_score = max(worst_score, abs(row[195] - forward(model, row[:195].astype(np.float64))))
        n += 1
    check("%d Hz: classifier inputs of %d frames" % (rate, n), n > 40 and worst_in <= 5e-3,
          "max error %.2e (relative above 1)" % worst_in)
    check("%d Hz: speech scores" % rate, worst_score <= 1e-4, "max error %.2e" % worst_score)


def main():
    writer, dump, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    for rate in (16000, 8000):
        run(writer, dump, work, rate)
    if FAILURES:
        print("failed:", ", ".join(FAILURES))
        sys.exit(1)


if __name__ == "__main__":
    main()
