"""demo_picture.py SCENE_DIR OUT_DIR ANGLE PNG: the demo's picture.

Spectrograms of microphone 0, the talker alone (the scene's truth) and the board's denoised
stream on the scene's clock, with the scene's stretches marked, and the array engine's direction
estimates (directions.txt of corvane_demo_host: the running one and the wake-up answers, from
an engine the host runs on the board's raw stream) against the talker's true angle.
Needs Debian's python3-matplotlib (and numpy, scipy); run with /usr/bin/python3.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy.io import wavfile  # noqa: E402
from scipy.signal import spectrogram  # noqa: E402

RATE = 16000
STRETCH_COLOURS = {"far-end": "tab:orange", "quiet": "tab:gray", "talker": "tab:green",
                   "double-talk": "tab:purple"}


def read_wav(path):
    rate, x = wavfile.read(path)
    if rate != RATE:
        raise SystemExit(f"demo_picture: {path}: {rate} Hz, expected {RATE}")
    return x.astype(np.float64) if x.ndim == 1 else x[:, 0].astype(np.float64)


def read_pairs(path):
    pairs = []
    with open(path) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                pairs.append(line.split())
    return pairs


def main():
    if len(sys.argv) != 5:
        raise SystemExit("usage: demo_picture.py SCENE_DIR OUT_DIR ANGLE PNG")
    scene, out, angle, png = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
    mic0 = read_wav(f"{scene}/mic0.wav")
    talker = read_wav(f"{scene}/talker.wav")
    denoised = read_wav(f"{out}/denoised.wav")
    stretches = [(float(b), float(e), kind) for b, e, kind in read_pairs(f"{scene}/stretches.txt")]
    lags = {k: int(v) for k, v in read_pairs(f"{out}/measure.txt")}
    estimates = read_pairs(f"{out}/directions.txt")
    running = np.array([[float(t), float(d)] for kind, t, d in estimates if kind == "running"])
    wake = np.array([[float(t), float(d)] for kind, t, d in estimates if kind == "wake"])
    chief = lags["chief_beam"]
    duration = len(mic0) / RATE

    fig, axes = plt.subplots(4, 1, sharex=True, figsize=(12, 10), constrained_layout=True)
    # The denoised stream's sample j carries the scene's sample j - lag.
    lag = lags["denoised_lag_samples"]
    rows = [(mic0, 0.0, "microphone 0 (what the board hears)"),
            (talker, 0.0, "talker alone (the scene's truth)"),
            (denoised, -lag / RATE, f"board's denoised stream (shifted by its lag, {lag / RATE * 1000:.0f} ms)")]
    for ax, (x, shift, title) in zip(axes, rows):
        f, t, p = spectrogram(x, fs=RATE, nperseg=512, noverlap=384)
        ax.pcolormesh(t + shift, f / 1000.0, 10 * np.log10(p + 1e-3), shading="auto", cmap="magma",
                      vmin=-10, vmax=60)
        ax.set_ylabel("kHz")
        ax.set_title(title, loc="left", fontsize=10)
    ax = axes[3]
    ax.axhspan(60 * chief - 30, 60 * chief + 30, color="tab:blue", alpha=0.08,
               label=f"chief beam {chief}'s sector (bounds the wake-up answer)")
    ax.plot(running[:, 0], running[:, 1], ".", color="tab:gray", markersize=2,
            label="running estimate per 32 ms block (0: tracker not engaged)")
    ax.plot(wake[:, 0], wake[:, 1], "o", color="tab:blue", markersize=4,
            label="wake-up answer over the last 55 entries, asked every 0.5 s")
    ax.axhline(angle, color="tab:red", linewidth=1.5, label=f"true angle {angle:.0f} degrees")
    ax.set_ylim(0, 360)
    ax.set_yticks(range(0, 361, 60))
    ax.set_ylabel("degrees")
    ax.set_xlabel("seconds (the scene's clock)")
    ax.set_title("direction of arrival: the array engine's estimates from an engine the host runs on the board's raw "
                 "stream (the board itself reports a direction only on a wake-up)", loc="left", fontsize=10)
    ax.legend(loc="upper right", fontsize=8)
    for ax in axes:
        ax.set_xlim(0, duration)
        for begin, end, kind in stretches:
            ax.axvspan(begin, end, ymin=0.96, ymax=1.0, color=STRETCH_COLOURS.get(kind, "black"), clip_on=True)
            ax.axvline(begin, color="white" if ax is not axes[3] else "gray", linewidth=0.6, linestyle=":")
    for begin, end, kind in stretches:
        axes[0].text((begin + end) / 2, 1.12, kind, transform=axes[0].get_xaxis_transform(), ha="center",
                     fontsize=9, color=STRETCH_COLOURS.get(kind, "black"))
    fig.suptitle("corvane demo: a talker at %.0f degrees, the loudspeaker's echo and diffuse noise" % angle)
    fig.savefig(png, dpi=90)


if __name__ == "__main__":
    main()
