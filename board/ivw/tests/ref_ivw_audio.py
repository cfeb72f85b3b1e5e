#!/usr/bin/env python3
"""The instance's audio digest and front-feature dump against Python's own reading of them.

The driver runs random audio through an engine instance (module doubles) in uneven chunks. The
digest the engine logs at the stop must equal hashlib's MD5 of the same bytes; the dump file must
read back with struct as an HTK parameter file (12-byte big-endian header: frames, 100000, 160, 9;
then 40 big-endian floats per frame) holding the first 40 values of each front frame the double
made, each a fixed-point number with 14 fraction bits, for at most 1024 frames.
"""
import hashlib
import os
import re
import struct
import subprocess
import sys
import tempfile

import numpy as np

FRAME_BYTES = 320


def front_value(frame, i):
    # The feature double's front frames (ivw_module_doubles.cpp).
    return (frame * 997 + i * 131 - 20000) * 13


def run(driver, audio, sid, chunks):
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "audio.raw"), "wb") as f:
            f.write(audio)
        subprocess.run([driver, "audio.raw", sid, ",".join(map(str, chunks))], cwd=work, check=True)
        with open(os.path.join(work, "log", "ivw.log"), encoding="utf-8", errors="replace") as f:
            log = f.read()
        name = os.path.splitext(os.path.basename(sid.replace("\\", "/")))[0]
        with open(os.path.join(work, name + "_ftr_htk.bin"), "rb") as f:
            dump = f.read()
    return log, dump


def check(driver, nbytes, chunks, seed):
    rng = np.random.default_rng(seed)
    audio = rng.integers(0, 256, size=nbytes, dtype=np.uint8).tobytes()
    log, dump = run(driver, audio, "rec/session.01/capture.wav", chunks)

    digests = re.findall(r"audio md5: ([0-9a-f]{32})", log)
    assert digests == [hashlib.md5(audio).hexdigest()], (digests, hashlib.md5(audio).hexdigest())

    frames_made = nbytes // FRAME_BYTES + (1 if nbytes % FRAME_BYTES else 0)
    expected_frames = min(frames_made, 1024)
    frames, period, size, kind = struct.unpack(">iihh", dump[:12])
    assert (frames, period, size, kind) == (expected_frames, 100000, 160, 9), (frames, period, size, kind)
    assert len(dump) == 12 + frames * 160, len(dump)
    values = np.array(struct.unpack(">%df" % (frames * 40), dump[12:]), dtype=np.float32).reshape(frames, 40)
    n = np.arange(1, frames + 1)[:, None]
    i = np.arange(40)[None, :]
    reference = front_value(n, i).astype(np.float32) / np.float32(16384)
    assert np.array_equal(values, reference), np.argwhere(values != reference)[:5]
    print("ok: %d bytes, %d frames dumped" % (nbytes, frames))


def main():
    driver = sys.argv[1]
    check(driver, 16000 * 2 + 123, [1000, 320, 7, 4096, 1], seed=1)
    check(driver, 1100 * FRAME_BYTES + 45, [3200, 17], seed=2)  # beyond the dump's 1024 frames
    check(driver, 0 + 64, [64], seed=3)  # less than one piece: only the flush makes its frame
    return 0


if __name__ == "__main__":
    sys.exit(main())
