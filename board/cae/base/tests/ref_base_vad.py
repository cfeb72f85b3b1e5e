"""The OM-LSA speech-presence estimator against a numpy reference written from its
formulas, on synthetic speech in noise: noise estimate, smoothed gain, per-bin
speech flags and speech ratio, hop by hop."""
import sys

import numpy as np

from ref_base_common import Check, load, run_driver, save, temp_folder

FS, N, H = 16000, 512, 256
BINS = N // 2 + 1
SECONDS = 4
SPEECH = [(1.0, 1.8), (2.6, 3.3)]  # seconds with a voiced talker
f32 = np.float32


def synthesise(rng):
    t = np.arange(SECONDS * FS) / FS
    x = 100.0 * rng.standard_normal(t.size)
    for start, end in SPEECH:
        sel = (t >= start) & (t < end)
        f0 = 140 + 40 * np.sin(2 * np.pi * 3 * t[sel])
        phase = 2 * np.pi * np.cumsum(f0) / FS
        voiced = sum((3000.0 / h) * np.sin(h * phase) for h in range(1, 25))
        x[sel] += voiced * np.hanning(sel.sum()) ** 0.2
    return x


def spectra(x):
    win = np.sqrt(0.5 * (1 - np.cos(2 * np.pi * (np.arange(N) + 1) / (N + 1))))
    frames = [x[s:s + N] * win for s in range(0, x.size - N + 1, H)]
    spec = np.fft.rfft(np.array(frames), axis=1)
    return spec.real.astype(f32), spec.imag.astype(f32)


class Omlsa:
    """The full update, step by step, in float32."""

    def __init__(self):
        z = lambda: np.zeros(BINS, f32)
        self.frame = 0
        self.S, self.Smin, self.Stmp, self.lam = z(), z(), z(), z()
        self.G, self.gprev = z(), z()
        i = np.arange(11)
        self.win = (0.5 * (1 - np.cos(2 * np.pi * (i + 1) / 12)) / 6).astype(f32)

    def update(self, re, im):
        self.frame += 1
        P = re * re + im * im
        if self.frame == 1:
            self.S, self.Smin, self.Stmp, self.lam = P.copy(), P.copy(), P.copy(), P.copy()
        Pf = P.copy()
        Pf[1:-1] = f32(0.25) * P[:-2] + f32(0.5) * P[1:-1] + f32(0.25) * P[2:]
        self.S = f32(0.8) * self.S + f32(0.2) * Pf
        period = 3 if self.frame <= 9 else 30 if self.frame <= 99 else 150
        if self.frame % period == 0:
            self.Smin = np.minimum(self.Stmp, self.S)
            self.Stmp = self.S.copy()
        else:
            self.Smin = np.minimum(self.Smin, self.S)
            self.Stmp = np.minimum(self.Stmp, self.S)
        low = self.S < f32(5) * self.Smin
        self.lam = np.where(low, f32(0.8) * self.lam + f32(0.2) * P, self.lam)
        self.lam = np.maximum(self.lam, f32(1e-5))
        gamma = P / self.lam
        xi = f32(0.8) * self.G * self.G * self.gprev + f32(0.2) * np.maximum(gamma - f32(1), f32(0))
        xi = np.maximum(xi, f32(0.05))
        self.gprev = gamma
        v = np.clip(xi * gamma / (f32(1) + xi), f32(0.001), f32(1000))
        E = np.where(v.astype(np.float64) < 0.1, f32(-2.3) * np.log10(v) - f32(0.6),
                     np.where(v < f32(1), f32(0.166) - f32(1.544) * np.log10(v),
                              np.power(f32(10), f32(-0.52) * v - f32(0.26)))).astype(f32)
        self.G = np.minimum(xi / (f32(1) + xi) * np.exp(f32(0.5) * E), f32(1)).astype(f32)
        smooth = np.convolve(self.G.astype(np.float64), self.win.astype(np.float64))[5:5 + BINS]
        flags = (smooth > 0.5).astype(np.float64)
        return self.lam.astype(np.float64), smooth, flags, flags.mean()


def main(driver):
    rng = np.random.default_rng(11)
    check = Check()
    re, im = spectra(synthesise(rng))
    frames = re.shape[0]
    with temp_folder() as d:
        save(d, "vad_re.f32", re.ravel())
        save(d, "vad_im.f32", im.ravel())
        run_driver(driver, "vad", d, frames)
        got_flags = load(d, "vad_flags.f32").reshape(frames, BINS)
        got_ratio = load(d, "vad_ratio.f32")
        got_gain = load(d, "vad_gain.f32").reshape(frames, BINS)
        got_noise = load(d, "vad_noise.f32").reshape(frames, BINS)

    ref = Omlsa()
    borderline = 0
    want_ratio = np.zeros(frames)
    for t in range(frames):
        lam, smooth, flags, ratio = ref.update(re[t], im[t])
        want_ratio[t] = ratio
        check.close(f"noise estimate hop {t}", got_noise[t], lam, 0, 2e-4)
        check.close(f"smoothed gain hop {t}", got_gain[t], smooth, 2e-4)
        clear = np.abs(smooth - 0.5) > 2e-4  # flags of gains at the threshold may differ
        borderline += int((~clear).sum())
        check.true(f"flags hop {t}", np.array_equal(got_flags[t][clear], flags[clear]))
        check.true(f"ratio hop {t}", abs(got_ratio[t] - ratio) <= (~clear).sum() / BINS + 1e-6)
    check.true(f"few borderline bins ({borderline})", borderline < frames)

    # the estimator separates the talker from the noise once it has converged
    centre = (np.arange(frames) * H + N / 2) / FS
    speech = np.zeros(frames, bool)
    for start, end in SPEECH:
        speech |= (centre > start + 0.1) & (centre < end - 0.1)
    noise = (centre > 0.5) & ~np.any([(centre > s - 0.1) & (centre < e + 0.3) for s, e in SPEECH], axis=0)
    print(f"mean speech ratio: talker {got_ratio[speech].mean():.3f}, noise {got_ratio[noise].mean():.3f}")
    check.true("talker hops flag many bins", got_ratio[speech].mean() > 0.15)
    check.true("noise hops flag few bins", got_ratio[noise].mean() < 0.05)
    check.finish()


if __name__ == "__main__":
    main(sys.argv[1])
