"""Helpers of the numpy reference checks: a temp folder, the driver, float32 files, dumps."""
import os
import subprocess
import sys
import tempfile

import numpy as np


class Check:
    """Collects failures so that one run reports every mismatch."""

    def __init__(self):
        self.failures = []

    def close(self, name, got, want, atol, rtol=0.0):
        got = np.asarray(got, dtype=np.float64)
        want = np.asarray(want, dtype=np.float64)
        if got.shape != want.shape:
            self.failures.append(f"{name}: shape {got.shape} != {want.shape}")
            return
        err = np.abs(got - want) - (atol + rtol * np.abs(want))
        if not np.all(err <= 0):
            i = int(np.argmax(err))
            self.failures.append(
                f"{name}: max excess {err.flat[i]:.3g} at {i} (got {got.flat[i]!r}, want {want.flat[i]!r})")

    def true(self, name, cond):
        if not cond:
            self.failures.append(name)

    def finish(self):
        for f in self.failures:
            print("FAIL", f)
        if self.failures:
            sys.exit(1)
        print("all checks passed")


def save(folder, name, array):
    np.asarray(array, dtype="<f4").tofile(os.path.join(folder, name))


def load(folder, name):
    return np.fromfile(os.path.join(folder, name), dtype="<f4").astype(np.float64)


def run_driver(driver, *args):
    subprocess.run([driver, *map(str, args)], check=True)


def temp_folder():
    return tempfile.TemporaryDirectory(prefix="cae_base_")


class Reader:
    """Takes consecutive arrays from the bytes of a dump."""

    def __init__(self, data):
        self.data = data
        self.off = 0

    def take(self, dtype, n):
        a = np.frombuffer(self.data, dtype=dtype, count=n, offset=self.off)
        self.off += a.nbytes
        return a


def read_dump(program, name, *args):
    """Runs a dump program on a file path in a temp folder (then args) and reads what it wrote."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, name)
        subprocess.run([program, path, *map(str, args)], check=True)
        with open(path, "rb") as f:
            return Reader(f.read())
