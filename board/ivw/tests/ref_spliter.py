"""The word index against a Python MurmurHash64B and bucket layout written from the algorithm text:
h1 starts as seed ^ length, h2 as 0; 32-bit words little-endian alternate into h1 and h2; the tail
goes into h2; the result is h1 << 32 | h2. Bucket = hash mod 4n; a word's position is its bucket's
running-sum start plus the rank of its first copy among that bucket's hashes in list order."""
import os
import random
import subprocess
import sys
import tempfile

M = 0x5BD1E995
MASK = 0xFFFFFFFF


def murmur64b(data, seed=0):
    def mix(h, k):
        k = (k * M) & MASK
        k ^= k >> 24
        k = (k * M) & MASK
        return ((h * M) & MASK) ^ k

    h1 = (seed ^ len(data)) & MASK
    h2 = 0
    n = len(data)
    i = 0
    while n >= 8:
        h1 = mix(h1, int.from_bytes(data[i:i + 4], "little"))
        h2 = mix(h2, int.from_bytes(data[i + 4:i + 8], "little"))
        i += 8
        n -= 8
    if n >= 4:
        h1 = mix(h1, int.from_bytes(data[i:i + 4], "little"))
        i += 4
        n -= 4
    if n > 0:
        tail = data[i:]
        for k in range(n - 1, -1, -1):
            h2 ^= tail[k] << (8 * k)
        h2 = (h2 * M) & MASK
    h1 ^= h2 >> 18
    h1 = (h1 * M) & MASK
    h2 ^= h1 >> 22
    h2 = (h2 * M) & MASK
    h1 ^= h2 >> 17
    h1 = (h1 * M) & MASK
    h2 ^= h1 >> 19
    h2 = (h2 * M) & MASK
    return (h1 << 32) | h2


def main():
    driver = sys.argv[1]
    rng = random.Random(7)
    failures = 0
    samples = [bytes(rng.randrange(256) for _ in range(n)) for n in range(0, 40)] + [b"", b"abc", "北京".encode("gbk")]
    out = subprocess.run([driver, "hash"] + [s.hex() for s in samples], check=True, capture_output=True,
                         text=True).stdout.split()
    for s, got in zip(samples, out):
        if int(got, 16) != murmur64b(s):
            print("FAIL: hash of", s.hex(), got, hex(murmur64b(s)))
            failures += 1
    if len(out) != len(samples):
        print("FAIL: driver printed", len(out), "hashes")
        failures += 1

    words = [bytes(rng.randrange(0xB0, 0xF7) for _ in range(2 * rng.randrange(1, 5))) for _ in range(300)]
    words += [words[3], b"dup", b"dup"]
    lines = [w + (b" 12 extra" if i % 3 == 0 else b"") for i, w in enumerate(words)]
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(b"\n".join(lines) + b"\n")
        path = f.name
    try:
        res = subprocess.run([driver, "index", path], check=True, capture_output=True, text=True).stdout.split("\n")
    finally:
        os.unlink(path)
    hashes = [murmur64b(w) for w in words]
    b = 4 * len(hashes)
    counts = [0] * b
    for h in hashes:
        counts[h % b] += 1
    starts, run = [], 0
    for c in counts:
        starts.append(run)
        run += c
    placed = {}
    filled = [0] * b
    for h in hashes:
        pos = starts[h % b] + filled[h % b]
        filled[h % b] += 1
        placed.setdefault(h, pos)
    head = res[0].split()
    if int(head[0]) != b or int(head[1]) != max(len(w) for w in words):
        print("FAIL: buckets/longest", head, b)
        failures += 1
    for w, row in zip(words, res[1:]):
        hx, idx = row.split()
        if bytes.fromhex(hx) != w or int(idx) != placed[murmur64b(w)]:
            print("FAIL: index of", w.hex(), row, placed[murmur64b(w)])
            failures += 1
    print(failures, "failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
