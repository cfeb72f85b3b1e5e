"""Integer arithmetic of the int8 CNN decoders' numpy references (ref_cnn_fix.py, ref_cnn_fix5.py):
two's-complement wrapping, saturation, the leaky activation and the feature normalisation."""
import numpy as np


def wrap32(x):
    return ((np.asarray(x, np.int64) + 2 ** 31) % 2 ** 32) - 2 ** 31


def trunc16(x):
    return ((np.asarray(x, np.int64) + 2 ** 15) % 2 ** 16) - 2 ** 15


def sat(x, lo, hi):
    return np.clip(np.asarray(x, np.int64), lo, hi)


def leaky(x):
    return np.where(x >= 0, x, x >> 3)


def normalise(frames, mean, var):
    d = wrap32(frames.astype(np.int64) - mean)
    return trunc16(wrap32(d * var) >> 13)
