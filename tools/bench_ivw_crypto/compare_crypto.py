#!/usr/bin/python3
"""The reference figures beside bench_ivw_crypto: hashlib's MD5 in MB/s over the same buffer sizes,
and OpenSSL's MD5 and AES-128-CBC from `openssl speed` (when the openssl program is installed)."""
import hashlib
import subprocess
import time


def md5_rate(size, seconds=1.0):
    data = bytes((i * 131 + 7) & 0xFF for i in range(size))
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        hashlib.md5(data).digest()
        n += 1
    return n * size / (time.perf_counter() - start) / 1e6


for size in (1024, 16384, 1 << 20):
    print("hashlib md5 %8d bytes: %8.1f MB/s" % (size, md5_rate(size)))
try:
    out = subprocess.run(["openssl", "speed", "-seconds", "1", "-bytes", "16384", "md5", "aes-128-cbc"],
                         capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith(("md5", "aes-128")):
            print("openssl speed (16384-byte blocks, kB/s):", line)
except (OSError, subprocess.CalledProcessError) as e:
    print("openssl speed not available:", e)
