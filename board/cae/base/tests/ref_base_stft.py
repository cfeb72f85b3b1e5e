"""The multichannel STFT against scipy/numpy: both windows by scipy's Hann rule,
512- and 1024-point analysis by numpy.fft.rfft, overlap-add synthesis by
numpy.fft.irfft, and the input reproduced (one hop late) after the first hop."""
import sys

import numpy as np
from scipy.signal import windows

from ref_base_common import Check, load, run_driver, save, temp_folder

CHAN, N, H = 6, 512, 256
SAMPLES = 16 * 512


def sqrt_hann(length):
    # square root of a Hann window of length L + 1 without its first point
    return np.sqrt(windows.hann(length + 1, sym=False)[1:])


def analyse(x, n, hop, win):
    """Spectra of the sliding windows that end at each hop (zeros before the start)."""
    padded = np.concatenate([np.zeros((x.shape[0], n - hop)), x], axis=1)
    frames = [padded[:, t * hop: t * hop + n] for t in range(x.shape[1] // hop)]
    return np.array([np.fft.rfft(f * win, axis=1) for f in frames])


def synthesise(spec, n, hop, win):
    out = np.zeros((spec.shape[1], spec.shape[0] * hop))
    row = np.zeros((spec.shape[1], n))
    for t in range(spec.shape[0]):
        row = np.concatenate([row[:, hop:], np.zeros((spec.shape[1], hop))], axis=1)
        row += np.fft.irfft(spec[t], n, axis=1) * win
        out[:, t * hop:(t + 1) * hop] = row[:, :hop]
    return out


def main(driver):
    rng = np.random.default_rng(5)
    check = Check()
    with temp_folder() as d:
        t = np.arange(SAMPLES)
        x = np.array([3000 * np.sin(2 * np.pi * (200 + 300 * c) * t / 16000)
                      + 500 * rng.standard_normal(SAMPLES) for c in range(CHAN)]).astype(np.float32)
        save(d, "stft_x.f32", x.ravel())
        run_driver(driver, "stft", d, SAMPLES)
        x = x.astype(np.float64)

        for n, hop, name in ((N, H, ""), (2 * N, 2 * H, "2")):
            bins = n // 2 + 1
            win = sqrt_hann(n)
            got_win = load(d, f"stft_win{name}.f32")
            check.close(f"window {n} by the Hann rule", got_win, win, 1e-7)
            check.close(f"window {n} symmetric", got_win, got_win[::-1], 1e-7)

            want_spec = analyse(x, n, hop, win)
            got = load(d, f"stft_spec{name}.f32").reshape(-1, 2, CHAN, bins)
            scale = 3000 * n / 2
            check.close(f"analysis {n} re", got[:, 0], want_spec.real, 2e-6 * scale)
            check.close(f"analysis {n} im", got[:, 1], want_spec.imag, 2e-6 * scale)

            # synthesis of the analysed spectra: numpy's overlap-add, and the
            # input one hop late, scaled by the window-product sum (ripple < 1 %)
            out = load(d, f"stft_out{name}.f32").reshape(CHAN, SAMPLES)
            want_out = synthesise(want_spec, n, hop, win)
            check.close(f"synthesis {n}", out, want_out, 2e-3)
            gain = win[:hop] ** 2 + win[hop:] ** 2
            check.true(f"window products of {n} sum to 1 within 1 %", np.max(np.abs(gain - 1)) < 0.01)
            delayed = x[:, :-hop] * np.tile(gain, SAMPLES // hop - 1)
            check.close(f"reconstruction {n} after the first hop", out[:, hop:], delayed, 2e-3)
            check.close(f"reconstruction {n} within the ripple", out[:, hop:], x[:, :-hop], 0.01 * 4500)
    check.finish()


if __name__ == "__main__":
    main(sys.argv[1])
