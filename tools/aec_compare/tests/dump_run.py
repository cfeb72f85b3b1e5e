"""Runs a dump program of these tests into the work folder and returns the bytes it wrote."""
import os
import subprocess


def run_dump(binary, work, name):
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, name)
    subprocess.run([binary, path], check=True)
    with open(path, "rb") as f:
        return f.read()
