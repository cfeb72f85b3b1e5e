#!/usr/bin/python3
"""ShuffleNet speaker models written by tools/gen_ivw_res and read by the resource loader: a 52-layer
float file (kind 4) loads, starts and flushes; so does an int8 file on the 40-value member (kind 6)."""
import os
import subprocess
import sys
import tempfile

DRIVER, GEN = sys.argv[1], sys.argv[2]
failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def run(tmp, file_kind, model_kind, frames):
    path = os.path.join(tmp, "spk%d.bin" % file_kind)
    subprocess.run(["/usr/bin/python3", os.path.join(GEN, "gen_ivw_res.py"), "speaker-shufflenet", path,
                    str(file_kind)], check=True)
    res = subprocess.run([DRIVER, path, str(model_kind), str(frames)], capture_output=True, text=True)
    lines = dict(line.split(" ", 1) for line in res.stdout.splitlines() if " " in line)
    print("kind %d:" % model_kind, {k: v for k, v in lines.items() if k != "emb"})
    return res.returncode, lines


def main():
    with tempfile.TemporaryDirectory() as tmp:
        rc, out = run(tmp, 4, 4, 300)
        expect(rc == 0, "kind 4 driver ends normally (%d)" % rc)
        expect(out.get("load") == "0", "the kind-4 file loads")
        expect(out.get("start") == "0", "the kind-4 model starts on the loaded file")
        expect(out.get("dim") == "256", "the kind-4 embedding has the loader's 256 values")
        expect(out.get("flush", "").split()[:2] == ["0", "0"], "the kind-4 flush computes the keyword's embedding")
        rc, out = run(tmp, 5, 6, 300)
        expect(rc == 0, "kind 6 driver ends normally (%d)" % rc)
        expect(out.get("load") == "0", "the int8 file loads")
        expect(out.get("start") == "0", "the 40-value int8 model starts on the loaded file")
        expect(out.get("dim") == "256", "the int8 embedding has the file's 256 values")
        expect(out.get("flush", "").split() == ["0", "0", "256"], "the int8 flush computes a finite embedding")
        emb = [float(v) for v in out.get("emb", "").split()]
        expect(any(v != 0.0 for v in emb), "the int8 embedding is not all zero")
    if failures:
        sys.exit(1)
    print("ok")


main()
