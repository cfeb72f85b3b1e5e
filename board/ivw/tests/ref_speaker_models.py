#!/usr/bin/python3
"""The speaker-embedding models, the voiceprint model and the enrolled vectors against the writer of
gen_ivw_res: container checks and their codes, the block size, the layer records of every kind, the
Winograd kernels against numpy (and the F(2x2,3x3) identity), the shuffle trailer, the voiceprint
model's rules, and the enrolled vectors' ring, mean and saved bytes."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import numpy as np

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, sys.argv[2])
import gen_ivw_res as gen  # noqa: E402

DRIVER = sys.argv[1]
V = gen.Var
failures = []
tmp = tempfile.mkdtemp()
rng = np.random.default_rng(17)


def expect(ok, what):
    if not ok:
        failures.append(what)


def path_of(name, data):
    p = os.path.join(tmp, name)
    with open(p, "wb") as f:
        f.write(data)
    return p


def run(*args):
    p = subprocess.run([DRIVER] + [str(a) for a in args], capture_output=True, text=True)
    # A crash or a sanitizer report in the driver is a failure whatever it printed before.
    expect(p.returncode == 0 and "Sanitizer" not in p.stderr,
           "driver failed on %s: %d %s" % (args[:3], p.returncode, p.stderr[-400:]))
    return p.stdout, p.stderr


def fields(out):
    f = {"layers": {}, "subs": {}, "blocks": {}, "weights": {}, "_kw": {}}
    for line in out.splitlines():
        t = line.split()
        if not t:
            continue
        if t[0] == "layer":
            f["layers"][(int(t[1]), int(t[2]))] = t[3:]
        elif t[0] == "sub":
            f["subs"][int(t[1])] = t[2:]
        elif t[0] == "block":
            f["blocks"][(int(t[1]), int(t[2]), int(t[3]))] = np.array([int(x) for x in t[4:]])
        elif t[0] == "weights":
            f["weights"][(int(t[1]), int(t[2]))] = np.array([int(x) for x in t[3:]])
        elif t[0] == "keyword":
            f["_kw"][int(t[1])] = t[2:]
        else:
            f[t[0]] = t[1:] if len(t) > 2 else (t[1] if len(t) == 2 else "")
    return f


def kv(tokens):
    """'name value name value ...' of a record line; a name followed by several numbers keeps them all."""
    out, key = {}, None
    for t in tokens:
        try:
            float(t)
            out.setdefault(key, []).append(t)
        except ValueError:
            key = t
            out.setdefault(key, [])
    return {k: (v[0] if len(v) == 1 else v) for k, v in out.items()}


def load_vector(resource, category="IVW_VPR_MLP", opts=(), raw=False, name="m"):
    p = path_of(name, resource if raw else gen.block(resource))
    out, err = run(*opts, "vector", category, p)
    return fields(out), err


# ---- container ----------------------------------------------------------------------------------
body = gen.fully_cnn_float()
f, err = load_vector(gen.speaker_resource([body]))
expect(f.get("ret") == "0" and f.get("kind") == "2", "kind-2 model loads: %s %s" % (f, err[-300:]))
expect(f.get("params") == ["0", "0", "0", "0"], "set_parameter, get_parameter, update, save answer 0: %s" %
       f.get("params"))
long_res = gen.speaker_resource([body], extra=b"\0")
f, err = load_vector(long_res)
expect(f.get("ret") == "60011" and "Res has desrupt." in err, "one byte beyond 84 + H + P: %s" % f.get("ret"))
bad_digest = bytearray(long_res)
bad_digest[20] = ord("0") if bad_digest[20] != ord("0") else ord("1")
f, err = load_vector(bytes(bad_digest))
expect(f.get("ret") == "60007" and "is InValid" in err, "digest checked before the length: %s" % f.get("ret"))
f, err = load_vector(gen.speaker_resource([], count=0))
expect(f.get("ret") == "0" and "model" in f and "keywordNum = 0" in err, "no sub-models: %s %s" % (f, err[-200:]))
f, err = load_vector(gen.speaker_resource([gen.speaker_body("MLP_RES_CNN_VECTOR_FIX", [])]))
expect(f.get("ret") == "0" and f.get("type") == "1" and "model" in f and "load_res" not in err,
       "kind 1 builds nothing, says nothing: %s %s" % (f, err[-200:]))
f, err = load_vector(gen.speaker_resource([gen.speaker_body("MLP_RES_SOMETHING", [])]))
expect(f.get("ret") == "0" and f.get("type") == "7" and "ResType is inValied" in err, "other type: %s" % f)

# Block size: 4 x padded element count x 1.1 per sub-model (truncated), then the keyword room.
def size_of(models):
    total = 0
    for variables, kw in models:
        s = sum(gen.pad(v.rows) * gen.pad(v.cols) for v in variables)
        total = int(total + 4 * s * 1.1)
        total += (len(kw.encode("utf-8")) + 1 + 31) // 32 * 32
    return total


ones = lambda r, c: np.ones((r, c), dtype=np.float32)  # noqa: E731
cases = [([V("a", ones(1, 40))], "abcde"), ([V("b", ones(33, 33))], "\u8baf\u98de\u8bed\u97f3\u5524\u9192\u8bcd"),
         ([V("c", ones(1, 1)), V("d", ones(64, 31))], "")]
for n in (1, 2, 3):
    models = cases[:n]
    res = gen.speaker_resource([gen.speaker_body(2, vs, keyword=kw) for vs, kw in models])
    f, err = load_vector(res)
    expect(f.get("block_bytes") == str(size_of(models)), "block of %d sub-models: %s, want %d" % (
        n, f.get("block_bytes"), size_of(models)))
expect(size_of(cases[:1]) == int(4 * 64 * 1.1) + 32 and size_of([cases[1]]) == int(4 * 64 * 64 * 1.1) + 32,
       "1 x 40 counts 64, 33 x 33 counts 64 x 64")
f, _ = load_vector(gen.speaker_resource([gen.speaker_body(2, cases[1][0], keyword=cases[1][1])]))
expect(f["_kw"].get(0, [""])[0] == cases[1][1], "keyword converted to UTF-8: %s" % f["_kw"])

# Malformed sub-model sets: refused with a code, never a model built past the limits.
too_long = gen.speaker_body(2, [], params=[("keyword", b"k" * 16), ("thresh", "0.5")])
no_thresh = gen.speaker_body(2, [], params=[("keyword", "k")])
many_heads = gen.speaker_body(2, [V("fc%d_weight" % j, ones(2, 2)) for j in range(6)] + [V("fc7_bias", ones(2, 1))])
nine = gen.fully_cnn_float(channels=(2,) * 9)
for name, bodies in (("six sub-models", [body] * 6), ("keyword without its zero", [too_long]),
                     ("no thresh", [no_thresh]), ("six fc heads", [many_heads]), ("nine layers", [nine])):
    f, err = load_vector(gen.speaker_resource(bodies))
    expect(f.get("ret") not in (None, "0") and "kind" not in f, "%s refused: %s" % (name, f.get("ret")))
cut_res = bytearray(gen.speaker_resource([body]))
struct.pack_into("<I", cut_res, 84 + 128 + 128 + 96, len(body) + 1)  # the sub-model claims one byte more
cut_res[20:52] = gen.hashlib.md5(bytes(cut_res[84:])).hexdigest().encode()
f, _ = load_vector(bytes(cut_res))
expect(f.get("ret") == "60011", "sub-model beyond the payload: %s" % f.get("ret"))

# Kind 2 with two sub-models: the second's head lands in record 0, record 1 has none.
b1, b2 = gen.fully_cnn_float(seed=1, keyword="one", thresh="0.25"), gen.fully_cnn_float(seed=2, keyword="two")
f, err = load_vector(gen.speaker_resource([b1, b2]))
expect(f.get("_kw") == {0: ["one", "0.25", f["_kw"][0][2]], 1: ["two", "0.5", f["_kw"][1][2]]},
       "keywords and thresholds: %s" % f.get("_kw"))
s1 = kv(f["subs"][1])
expect(s1.get("fcw") == "-1" and s1.get("fcb") == "-1", "record 1 head stays null: %s" % s1)


# The head values: record 0 shows the second sub-model's fc7_bias.
def fc7_bias(seed):
    model = gen.fully_cnn_float(seed=seed)
    hdr = gen.header_size(128)
    n = struct.unpack_from("<i", model, 48)[0]
    names = [model[84 + 8 * 128 + 64 * k:84 + 8 * 128 + 64 * (k + 1)].rstrip(b"\0").decode() for k in range(n)]
    vs_sizes = [struct.unpack_from("<i", model, 84 + 4 * k)[0] * struct.unpack_from("<i", model, 84 + 512 + 4 * k)[0]
                for k in range(n)]
    at = hdr + 4 * sum(vs_sizes[:names.index("fc7_bias")])
    return np.frombuffer(model, dtype="<f4", count=3, offset=at)


got = np.array([float(x) for x in f.get("fcbias", ["nan"])[1:]])
expect(np.allclose(got, fc7_bias(2)), "record 0 holds the last sub-model's head: %s vs %s" % (got, fc7_bias(2)))

# Kinds side by side: each model keeps its kind and is released by it (the driver runs under the
# sanitizers in the ASan build, where a wrong release is a report).
p3 = path_of("k3", gen.block(gen.speaker_model(3)))
p0 = path_of("k0", gen.block(gen.speaker_model(0)))
out, err = run("pair", "IVW_CNN_AGE", p3, p0)
expect(out.split() == ["ret", "0", "kind", "3", "ret", "0", "kind", "0", "type", "0", "unload", "0", "0"],
       "two kinds side by side: %s" % out)

# ---- kind 3 and the Winograd transform -----------------------------------------------------------
def winograd(kernel, cin, cout):
    p = path_of("kernel", kernel.astype(np.int8).tobytes())
    out, _ = run("winograd", cin, cout, p)
    return [np.array([int(x) for x in line.split()]) for line in out.splitlines()]


centre = np.zeros((1, 1, 3, 3), dtype=np.int8)
centre[0, 0, 1, 1] = 1
blocks = winograd(centre, 1, 1)
v = np.concatenate([b[:4] for b in blocks]) if len(blocks) == 4 else None
expect(v is not None and list(v) == [0, 0, 0, 0, 0, 1, -1, 0, 0, -1, 1, 0, 0, 0, 0, 0], "centre kernel: %s" % v)
for cin, cout in ((3, 13), (1, 16), (2, 7), (2, 8)):
    k = rng.integers(-128, 128, (cout, cin, 3, 3))
    got = winograd(k, cin, cout)
    want = gen.winograd_blocks(k, cin, cout)
    expect(len(got) == 4 and all(np.array_equal(g, w) for g, w in zip(got, want)),
           "blocks of O=%d I=%d against numpy" % (cout, cin))
# O = 16, I = 1: block 0 is values 0-3 of V(0..7, 0), then of V(8..15, 0).
k = rng.integers(-128, 128, (16, 1, 3, 3))
got = winograd(k, 1, 16)
expect(len(got[0]) == 2 * 1 * 32 and np.array_equal(
    got[0], np.concatenate([gen.winograd_kernel(k[p, 0])[:4] for p in range(16)])), "O=16 I=1 block layout")
# O = 13: slots 0-7, 8-11, 12 (single channel: its four values, then zeros).
k = rng.integers(-128, 128, (13, 1, 3, 3))
got = winograd(k, 1, 13)[1]
expect(len(got) == 3 * 32 and np.array_equal(got[64:68], gen.winograd_kernel(k[12, 0])[4:8]) and
       np.array_equal(got[32:48], np.concatenate([gen.winograd_kernel(k[p, 0])[4:8] for p in range(8, 12)])),
       "O=13 slots 0-7, 8-11, 12")
# The transformed kernel gives 4 x the direct 3 x 3 correlation of a 4 x 4 tile (F(2x2,3x3)).
BT = np.array([[1, 0, -1, 0], [0, 1, 1, 0], [0, -1, 1, 0], [0, 1, 0, -1]])
AT = np.array([[1, 1, 1, 0], [0, 1, -1, -1]])
for _ in range(5):
    g = rng.integers(-128, 128, (1, 1, 3, 3))
    b = winograd(g, 1, 1)
    u = np.concatenate([x[:4] for x in b]).reshape(4, 4).T  # index 4j + i holds U[i][j]
    d = rng.integers(-500, 500, (4, 4))
    y = AT @ (u * (BT @ d @ BT.T)) @ AT.T
    direct = np.array([[np.sum(d[i:i + 3, j:j + 3] * g[0, 0]) for j in range(2)] for i in range(2)])
    expect(np.array_equal(y, 4 * direct), "Winograd tile product is 4 x the direct convolution")

body3, plain = gen.fully_cnn_fix(channels=(8, 16, 8))
f, err = load_vector(gen.speaker_resource([body3]))
counts = [kv(f["layers"][(0, l)]).get("blocks") for l in range(3)]
expect(counts == ["0", "4", "0"], "three layers: only layer 1 transformed: %s %s" % (counts, err[-300:]))
w1 = f["weights"].get((0, 1))
expect(w1 is not None and np.array_equal(w1, plain[1].reshape(-1)), "layer 1 weights back in plain order")
expect(np.array_equal(f["weights"].get((0, 2)), plain[2].reshape(-1)), "the last layer's weights as stored")
want = gen.winograd_blocks(plain[1].reshape(16, 8, 3, 3), 8, 16)
expect(all(np.array_equal(f["blocks"].get((0, 1, r)), want[r]) for r in range(4)), "layer 1 blocks against numpy")
l1 = kv(f["layers"][(0, 1)])
expect(l1["in"] == "8" and l1["out"] == "16" and l1["q"] == ["102", "112", "22", "32", "62", "72", "42", "52", "82",
                                                               "92"], "layer 1 record: %s" % l1)
s0 = kv(f["subs"][0])
expect(s0["dim"] == "8" and s0["fcdim"] == "6" and s0["meanq"] == ["11", "12"], "kind-3 sub-model: %s" % s0)
f, _ = load_vector(gen.speaker_resource([body3]), opts=("-k", 5))
expect([kv(f["layers"][(0, l)]).get("blocks") for l in range(3)] == ["0", "0", "0"] and
       kv(f["layers"][(0, 1)])["kernel"] == ["5", "5"], "kernel size 5: nothing transformed")
f, err = load_vector(gen.speaker_resource([gen.fully_cnn_fix(channels=(8, 12, 8))[0]]))
expect(f.get("ret") == "60007" and "groups of eight" in err, "inner 3x3 layer of 12 outputs refused: %s" % f.get("ret"))
f, err = load_vector(gen.speaker_resource([gen.fully_cnn_fix(fc=False)[0]]))
expect(f.get("ret") == "0" and kv(f["subs"][0])["fcdim"] == "0", "no head: fcdim 0")

# ---- shuffle kinds ------------------------------------------------------------------------------
for kind in (4, 5):
    f, err = load_vector(gen.speaker_resource([gen.shuffle_model(kind, gamma=(1,))]))
    expect(f.get("ret") == "0" and f.get("kind") == str(kind), "kind %d loads: %s" % (kind, err[-300:]))
    recs = [f["layers"].get((0, l), [""]) for l in range(6)]
    expect([r[0] for r in recs] == ["conv0", "conv1", "conv2", "dconv3", "fc4", "fc5"], "kind %d names" % kind)
    L = [kv(r[1:]) for r in recs]
    first = ["3", "3"] if kind == 4 else ["7", "3"]
    pad = ["1", "1"] if kind == 4 else ["3", "1"]
    for l in (0, 1, 5):
        expect(L[l]["kernel"] == first and L[l]["pad"] == pad, "kind %d layer %d geometry %s" % (kind, l, L[l]))
    expect(L[3]["kernel"] == ["2", "1"] and L[3]["stride"] == ["2", "1"] and L[3]["pad"] == ["0", "0"],
           "dconv3 downsampling geometry")
    expect(L[2]["kernel"] == ["1", "1"] and L[4]["kernel"] == ["1", "1"], "even inner layers keep 1 x 1")
    expect(L[4]["in"] == "1024" and L[4]["out"] == "512", "fc4 1024 to 512")
    if kind == 4:
        expect(L[5]["in"] == "512" and L[5]["out"] == "256", "kind 4 fc5 512 to 256")
    else:
        expect(L[5]["in"] == "8" and L[5]["out"] == "8" and L[1]["gamma"] == "8" and L[1]["g"] != "-1" and
               L[2]["gamma"] == "0", "kind 5 fc5 from the bias rows; gamma table of layer 1: %s" % L[1])
    s = kv(f["subs"][0])
    expect(s["pool"] == "0" and all(x["src"] == "0" and x["concat"] == "0" for x in L), "empty trailer: no pooling")
    expect(s["dim"] == ("256" if kind == 4 else "8"), "kind %d dim %s" % (kind, s["dim"]))

trailer = gen.shuffle_trailer((5, -1, 9), (2, 1, 4, 1))
f, err = load_vector(gen.speaker_resource([gen.shuffle_model(4, nconv=12, trailer=trailer)]))
p0, p1 = f["layers"].get((0, 12), [""]), f["layers"].get((0, 13), [""])
expect(p0[0] == "Pooling0" and kv(p0[1:])["kernel"] == ["2", "1"] and kv(p0[1:])["stride"] == ["2", "1"] and
       p1[0] == "Pooling1" and kv(p1[1:])["kernel"] == ["4", "1"], "pooling records: %s %s" % (p0, p1))
expect([kv(f["layers"][(0, l)][1:])["src"] for l in range(12)] == ["1" if l in (5, 9) else "0" for l in range(12)],
       "shortcut sources 5 and 9")
f, err = load_vector(gen.speaker_resource([gen.shuffle_model(4, nconv=8, bias_rows={3: 58},
                                                            trailer=gen.shuffle_trailer(concats=(3,)))]))
expect(kv(f["layers"][(0, 4)][1:])["in"] == "116" and kv(f["layers"][(0, 3)][1:])["concat"] == "1",
       "concatenation doubles layer 4's inputs: %s" % f["layers"].get((0, 4)))
for name, t, n in (("index 128", gen.shuffle_trailer(concats=(128,)), 8),
                   ("17 shortcuts", gen.shuffle_trailer(range(17), [1] * 32), 20),
                   ("pooling past the table", gen.shuffle_trailer((1, 2, 3), [1] * 6), 126)):
    f, err = load_vector(gen.speaker_resource([gen.shuffle_model(4, nconv=n, trailer=t, bare=True)]))
    expect(f.get("ret") == "60007" and "kind" not in f, "trailer %s refused: %s %s" % (name, f.get("ret"), err[-200:]))
f, err = load_vector(gen.speaker_resource([gen.shuffle_model(4, nconv=126, bare=True,
                                                            trailer=gen.shuffle_trailer((1, 2), [1] * 4))]))
expect(f.get("ret") == "0" and kv(f["subs"][0])["pool"] == "2", "126 layers and 2 pooling records fill the table")

# ---- voiceprint model ---------------------------------------------------------------------------
def vid(resource, name="vid"):
    out, err = run("vid", path_of(name, resource))
    return fields(out), out, err


model = gen.vpr_model(models=2, fea=8, ratio=3)
# mean_0 as the writer drew it (same seed and order of draws).
_r = np.random.default_rng(31)
_r.random((1, 4))
vpr_mean0 = _r.standard_normal((8, 4)).astype(np.float32)
for encrypt in (False, True):
    f, out, err = vid(gen.vpr_resource([(b"OTHER", b"abc"), (b"VPR_MODEL", model)], encrypt=encrypt))
    expect(f.get("ret") == "0" and f.get("models") == "2" and f.get("fea") == "8" and f.get("ratio") == "3",
           "voiceprint model (encrypt %s): %s %s" % (encrypt, out[:300], err[-300:]))
    expect(f.get("params") == ["60005", "60011"], "voiceprint set_parameter 60005, save 60011")
    m0 = [l for l in out.splitlines() if l.startswith("model 0")]
    expect(m0 and "name spk0 thr 0.25" in m0[0] and "wdim 4" in m0[0], "model 0 record: %s" % m0)
    plda1 = [l for l in out.splitlines() if l.startswith("model 1")]
    expect(plda1 and plda1[0].endswith("plda -1 -1 -1 -1 -1 -1"), "model 1 has no PLDA tables")
    line = [l for l in out.splitlines() if l.startswith("meanv 0 ")]
    mean0 = np.array([float(x) for x in line[0].split()[2:]] if line else [], dtype=np.float32)
    expect(np.array_equal(mean0, vpr_mean0.reshape(-1)[:8]), "mean_0 copied unpadded: %s" % mean0)
enc = bytearray(gen.vpr_resource([(b"VPR_MODEL", model)], encrypt=True))
enc[62:94] = gen.hashlib.md5(gen.substitute(bytes(enc[128:]), gen.DECRYPT_TABLE)).hexdigest().encode()
f, _, err = vid(bytes(enc))
expect(f.get("ret") == "60005" and "is InValid" in err, "digest over the stored bytes, not the decoded ones")
f, out, _ = vid(gen.vpr_resource([(b"VPR_MODEL", gen.vpr_model(models=1, seed=1)),
                                  (b"VPR_MODEL", gen.vpr_model(models=3, seed=2))]))
expect(f.get("models") == "3", "the last VPR_MODEL record is used: %s" % f.get("models"))
f, _, err = vid(gen.vpr_resource([(b"VPR_MODEL", gen.vpr_model(models=2, fea=40, mean_rows={1: 60}))]))
expect(f.get("ret") == "60007" and "Unmatched VPR input FEA dim." in err, "mean rows 40 and 60: %s" % f.get("ret"))
# An array one column short of its shape (S states, D = 8, R = 3) would be read past its end.
for name, have, need in (("mean_0", 24, 32), ("mean_1", 24, 32), ("var_1", 24, 32), ("t_0", 72, 96), ("t_1", 72, 96),
                         ("t_var_0", 72, 96), ("t_var_1", 72, 96), ("t_var_t_trans_0", 27, 36),
                         ("t_var_t_trans_1", 27, 36), ("pldamean_0", 2, 3), ("mu_0", 2, 3), ("P_0", 6, 9),
                         ("Q_0", 6, 9), ("vv_0", 6, 9)):
    f, out, err = vid(gen.vpr_resource([(b"VPR_MODEL", gen.vpr_model(models=2, fea=8, ratio=3, cut={name: 1}))]))
    expect(f.get("ret") == "60007" and "models" not in f and
           ("variable %s holds %d floats, the model needs %d" % (name, have, need)) in err,
           "short %s refused: %s %s" % (name, f.get("ret"), err[-300:]))
f, _, err = vid(gen.vpr_resource([(b"VPR_MODEL", gen.model_file("VPR_RES", [V("x", ones(2, 2))]))]))
expect(f.get("ret") == "0" and f.get("models") == "0", "no mean_ variable: an object without models")
f, _, err = vid(gen.vpr_resource([(b"OTHER", b"abc")]))
expect(f.get("ret") == "60007" and "InValid VPR Res." in err, "no VPR_MODEL record")
f, _, err = vid(gen.vpr_resource([(b"VPR_MODEL", gen.vpr_model(models=6))]))
expect(f.get("ret") == "60007", "six models refused: %s" % f.get("ret"))
f, _, err = vid(gen.vpr_resource([(b"VPR_MODEL", gen.model_file("VPR_RES", [V("mean_0", ones(4, 2))]))]))
expect(f.get("ret") == "60007", "a model without its threshold refused")
f, _, err = vid(gen.vpr_resource([(b"VPR_MODEL", model)], payload_extra=1))
expect(f.get("ret") == "60011", "H + P beyond the resource refused: %s" % f.get("ret"))
short_h = bytearray(gen.vpr_resource([(b"VPR_MODEL", model)]))
struct.pack_into("<H", short_h, 2, 64)
f, _, _ = vid(bytes(short_h))
expect(f.get("ret") == "60011", "header length below 128 refused")

# ---- enrolled vectors ---------------------------------------------------------------------------
vectors = rng.standard_normal((7, 100)).astype(np.float32)
vec_files = [path_of("v%d" % i, v.tobytes()) for i, v in enumerate(vectors)]


def ivec(src, *ops, opts=()):
    out, err = run(*opts, "ivec", src, *ops)
    return out.splitlines(), err


def state(lines):
    """The last 'show' block: counts and slots."""
    at = max(i for i, l in enumerate(lines) if l.startswith("ivec "))
    head = lines[at].split()
    slots, mean = {}, None
    for l in lines[at + 1:]:
        t = l.split()
        if t[0] == "slot":
            slots[int(t[1])] = np.array([float(x) for x in t[2:]], dtype=np.float32)
        elif t[0] == "mean":
            mean = np.array([float(x) for x in t[1:]], dtype=np.float32)
        else:
            break
    return {"count": int(head[2]), "total": int(head[4]), "dim": int(head[6]), "wav": int(head[8])}, slots, mean


lines, err = ivec("-", *sum([["update", p] for p in vec_files], []), "show", opts=("-w", 9))
st, slots, mean = state(lines)
expect(st == {"count": 5, "total": 7, "dim": 100, "wav": 9}, "seven updates: %s" % st)
order = [5, 6, 2, 3, 4]  # slot 0 holds the sixth vector, slot 1 the seventh, 2-4 the third to fifth
expect(all(np.array_equal(slots.get(s), vectors[v]) for s, v in enumerate(order)), "ring slot order")
acc = np.zeros(100, dtype=np.float32)
for v in order:
    acc = (acc + vectors[v]).astype(np.float32)
expect(mean is not None and np.array_equal(mean, (acc / np.float32(5)).astype(np.float32)), "mean over five slots")

bad = path_of("v404", np.zeros(101, dtype=np.float32).tobytes())
lines, _ = ivec("-", "update", vec_files[0], "show", "update", bad, "show")
expect("update 60005" in lines, "404 bytes for nDim 100: 60005")
shows = [i for i, l in enumerate(lines) if l.startswith("ivec ")]
expect(len(shows) == 2 and lines[shows[0]:shows[1] - 1] == lines[shows[1]:shows[1] + shows[1] - shows[0] - 1],
       "a refused update changes nothing")

saved = os.path.join(tmp, "saved")
lines, _ = ivec("-", "update", vec_files[0], "update", vec_files[1], "save", "-", 0, "save", saved, 1184,
                "save", saved, 1185)
expect(lines[1:] == ["update 0", "update 0", "save 0 1185", "save 60012 1184", "save 0 1184"],
       "save sizes of two 100-float vectors: %s" % lines[1:])
with open(saved, "rb") as fh:
    expect(fh.read() == gen.ivector_resource(vectors[:2]), "saved bytes are the writer's")
lines, _ = ivec("-", "save", "-", 0)
expect(lines[1:] == ["save 60002 0"], "save of nothing: %s" % lines[1:])

# Saving a ring and loading it back keeps the slot order; the next update replaces slot 0.
ring = path_of("ring", gen.ivector_resource([vectors[v] for v in order]))
lines, _ = ivec(ring, "show", "update", vec_files[0], "show")
shows = [i for i, l in enumerate(lines) if l.startswith("ivec ")]
st, slots, _ = state(lines[:shows[1]])
expect(st["count"] == 5 and st["total"] == 5 and all(np.array_equal(slots[s], vectors[v]) for s, v in enumerate(order)),
       "loaded ring keeps its order: %s" % st)
st, slots, _ = state(lines)
expect(st["total"] == 6 and np.array_equal(slots[0], vectors[0]), "next update replaces slot 0")
ring_saved = os.path.join(tmp, "ring_saved")
lines, _ = ivec(ring, "save", ring_saved, 4000)
with open(ring_saved, "rb") as fh:
    expect(fh.read() == gen.ivector_resource([vectors[v] for v in order]), "load and save give the same bytes")

good = gen.ivector_resource(vectors[:2])
longer = bytearray(good)
struct.pack_into("<Q", longer, 128 + 96, 10 ** 6)  # the first record claims more than the payload
stored = gen.substitute(bytes(longer[128:]), gen.DECRYPT_TABLE)
plain = bytearray(stored)
plain[:128] = gen.template_header(1, 10 ** 6)
longer[128:] = gen.substitute(bytes(plain), gen.ENCRYPT_TABLE)
longer[62:94] = gen.hashlib.md5(bytes(plain)).hexdigest().encode()
head_beyond = gen.ivector_edited(good, lambda p: struct.pack_into("<H", p, 128 + 4 * len(vectors[0]) + 2, 0xF000))
for name, data in (("record beyond the payload", bytes(longer)), ("length beyond header + payload", good + b"\0"),
                   ("second record's header beyond the payload", head_beyond),
                   ("digest", good[:62] + b"0" * 32 + good[94:]),
                   ("dims differ", gen.ivector_resource([vectors[0], vectors[1][:50]]))):
    lines, err = ivec(path_of("bad_ivec", data))
    expect(lines[:1] == ["ret 60007"], "%s refused: %s" % (name, lines[:1]))

shutil.rmtree(tmp, ignore_errors=True)
if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("ok")
