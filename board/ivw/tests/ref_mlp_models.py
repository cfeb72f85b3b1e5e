#!/usr/bin/python3
"""The model header parser and the acoustic-model loaders against the model writer of gen_ivw_res:
layer counts and offsets, the padded block positions the writer computes, the DNN kinds and what
broken resources are refused with (code and line), and the CNN readers and builders."""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, sys.argv[2])
import gen_ivw_res as gen  # noqa: E402

DRIVER = sys.argv[1]
failures = []
V = gen.Var
rng = np.random.default_rng(11)


def expect(ok, what):
    if not ok:
        failures.append(what)


def driver_ok(p, what):
    # A crash or a sanitizer report in the driver is a failure whatever it printed before.
    expect(p.returncode == 0 and "Sanitizer" not in p.stderr, "driver failed on %s: %d %s" % (
        what, p.returncode, p.stderr[-300:]))


def parse(model, query, arg="", n=128):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(model)
    try:
        p = subprocess.run([DRIVER, "parse", str(n), f.name, query] + ([arg] if arg else []), capture_output=True,
                           text=True)
        driver_ok(p, "parse " + query)
        return p.stdout.strip()
    finally:
        os.unlink(f.name)


def load(resource, category="IVW_MLP", raw=False):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(b"" if resource is None else resource if raw else gen.block(resource))
    try:
        p = subprocess.run([DRIVER, "load", category, f.name], capture_output=True, text=True)
        driver_ok(p, "load")
    finally:
        os.unlink(f.name)
    fields = {}
    for line in p.stdout.splitlines():
        parts = line.split()
        if parts and parts[0] == "layer":
            fields.setdefault("layers", []).append(line)
        elif parts:
            fields[parts[0]] = parts[1:] if len(parts) > 2 else parts[1]
    return fields, p.stderr


def f32(*shape):
    return rng.standard_normal(shape).astype(np.float32)


# ---- parser -----------------------------------------------------------------------------------
def vec(name, n, t="float"):
    return V(name, np.ones((n, 1)), t)


pads = [V("a", np.ones((1, 1)), "float"), V("b", np.ones((1, 40)), "float"), V("c", np.ones((40, 1)), "float"),
        V("d", np.ones((40, 40)), "float"), V("e", np.ones((64, 33)), "float")]
m = gen.model_file("X", pads)
expect(parse(m, "count") == str(1 + 64 + 64 + 64 * 64 + 64 * 64), "padded element count: %s" % parse(m, "count"))
expect([gen.pad(x) for x in (1, 40, 64, 33)] == [1, 64, 64, 64], "writer's pad")

names = [vec(n, 2) for n in ("bias2", "bias3", "bias10", "biasx", "bias", "prior")]
m = gen.model_file("X", names)
for pattern, want in (("bias*", 2), ("pri", 0), ("prior", 1), ("bias", 1), ("bias1*", 1), ("*ias2", 0)):
    expect(parse(m, "nlayers", pattern) == str(want), "parse_nlayers(%s) = %s" % (pattern, parse(m, "nlayers", pattern)))
m = gen.model_file("X", [vec(n, 1) for n in ("CONV1_WEIGHT", "conv_weight", "conv1_weights", "conv_1_dw_weight",
                                             "conv_1_pw_weight", "conv2_weight")], n=256)
for query, arg, want in (("regular", "conv*weight", 4), ("regular", "conv*weightxxxxx", 0), ("regular", "c?nv*", 5),
                         ("prefix", "conv", 4), ("prefix", "conv_", 2), ("prefix", "conv1234567890123", 0)):
    got = parse(m, query, arg, n=256)
    expect(got == str(want), "%s(%s) = %s, want %d" % (query, arg, got, want))

mixed = [V("w", f32(3, 5)), V("odd", np.ones((4, 4)), "quad"), V("s", np.ones((7, 3)), "short"),
         V("w", np.ones((2, 2)), "char"), V("u", np.ones((5, 1)), "uchar"), V("d", np.ones((2, 3)), "double")]
m = gen.model_file("X", mixed)
got = [int(x) for x in parse(m, "offsets").split()]
expect(got == gen.var_offsets(mixed), "offsets %s, writer %s" % (got, gen.var_offsets(mixed)))
expect(got[2] == got[1], "an unknown element type takes no room")
expect(parse(gen.model_file("X", [vec("pri", 9), vec("mean", 4)]), "outdim", "pri") == "9", "get_output_dim index 0")

# ---- DNN kinds ---------------------------------------------------------------------------------
def float_vars(dims, drop=()):
    vs = [V("mean", f32(dims[0])), V("var", f32(dims[0])), V("pri", f32(dims[-1]))] + gen.dnn_layers(dims, rng)
    return [v for v in vs if v.name not in drop]


def res(model, outer=b"IVW_MLP", encrypt=True):
    return gen.model_resource(outer, model, encrypt=encrypt)


def addrs(fields, key, n):
    return [int(x) for x in fields[key][:n]]


dims = [40, 33, 64, 3]
vs = float_vars(dims)
for encrypt in (True, False):
    f, err = load(res(gen.model_file("MLP_RES_DNN_FLOAT", vs), encrypt=encrypt))
    expect(f.get("ret") == "0" and f.get("kind") == "float", "float model loads (%s): %s %s" % (encrypt, f, err))
    if f.get("ret") != "0":
        continue
    order = ["mean", "var", "pri"] + sum([["weights%d%d" % (i, i + 1), "bias%d" % (i + 1)] for i in (1, 2, 3)], [])
    layout = gen.padded_layout(order, vs, [4] * len(order))
    got = [int(f["mean"]), int(f["var"]), int(f["prior"])] + sum(
        [[a, b] for a, b in zip(addrs(f, "weights", 3), addrs(f, "bias", 3))], [])
    expect(got == [at for _, at, _ in layout], "block positions %s, writer %s" % (got, layout))
    expect(f["nlayers"] == "3" and f["fea_dim"] == "40" and f["outdim"] == "3", "dims %s" % f)
    expect(addrs(f, "weight_cols", 4) == [64, 64, 64, 0] and addrs(f, "weight_rows", 4) == [64, 64, 32, 0],
           "padded weight sizes %s" % f["weight_cols"])
    expect(f["set_parameter"] == "60005" and f["save"] == "60011", "set_parameter/save")

good = gen.model_file("MLP_RES_DNN_FLOAT", float_vars([8, 5]))
inner = res(good, encrypt=False)[84:]
short = bytearray(inner)
struct.pack_into("<Q", short, 96, struct.unpack_from("<Q", short, 96)[0] + 1)
bad_magic = b"corvanX\0" + res(good)[8:]
bad_md5 = res(good)[:20] + b"0" * 32 + res(good)[52:]


def with_table(mutate):
    m = bytearray(good)
    mutate(m)
    return res(bytes(m), encrypt=False)


def age(model, pad=232):
    return gen.model_resource(b"MLP_AGE", b"\0" * pad + model, encrypt=False)


N = 128
cases = [
    ("empty", None, "60005", "is NULL"),
    ("payload short", gen.outer_header(bytes(short), b"IVW_MLP") + bytes(short), "60011", "Res has desrupt."),
    ("magic", bad_magic, "60007", "Head Error!"),
    ("md5", bad_md5, "60007", "is InValid"),
    ("type", res(gen.model_file("MLP_RES_DNN_FOO", float_vars([8, 5]))), "60007", "verifyType failed"),
    ("count above N", with_table(lambda m: struct.pack_into("<i", m, 48, N + 1)), "60011", "variable table"),
    ("rows 0", with_table(lambda m: struct.pack_into("<i", m, 84 + 4 * N, 0)), "60011", "variable table"),
    ("cols negative", with_table(lambda m: struct.pack_into("<i", m, 84, -3)), "60011", "variable table"),
    ("beyond payload", with_table(lambda m: struct.pack_into("<i", m, 84 + 4 * N, 1 << 30)), "60011", "variable table"),
    ("layer lacks weights", res(gen.model_file("MLP_RES_DNN_FLOAT", float_vars([8, 6, 5], drop=("weights23",)))),
     "60011", "lacks its weights"),
    ("age short", gen.model_resource(b"MLP_AGE", b"\0" * 100, encrypt=False), "60011", "model header"),
    ("sparse no nwinsize", res(gen.model_file("MLP_RES_DNN_SPARSE", float_vars([8, 5]))), "60011", "nwinsize"),
]
for name, data, code, line in cases:
    f, err = load(data)
    expect(f.get("ret") == code and line in err, "%s: %s / %s" % (name, f.get("ret"), err.strip()[-200:]))
f, err = load(b"\x03\0\0\0xx", raw=True)
expect(f.get("ret") == "60008" and "data_size = 0" in err, "unpacked 0: %s %s" % (f, err))

# 9 layers in the 8-slot 8-bit arrays (bias2-bias9 and no bias10: "bias*" never counts it), 8 fit.
def char_model(nl, mean_type="short", mean=True):
    d = [8] * (nl + 1)
    vs = [V("mean", np.ones(8), mean_type), V("var", np.ones(8), "short"), V("pri", np.ones(8), "short")]
    vs = vs[0 if mean else 1:]
    vs += gen.dnn_layers(d, rng, {i: ("short" if i == 1 else "char") for i in range(1, nl + 1)}, "short")
    return gen.model_file("MLP_RES_DNN", vs)


for mean_type, mean, kind in (("short", True, "char"), ("quad", True, "char"), ("short", False, "char")):
    f, err = load(res(char_model(3, mean_type, mean)))
    expect(f.get("kind") == kind, "MLP_RES_DNN mean %s/%s -> %s: %s %s" % (mean_type, mean, f.get("kind"), f, err))
f, _ = load(res(char_model(8)))
expect(f.get("ret") == "0" and f.get("nlayers") == "8", "8 layers fit the 8-bit arrays")
f, _ = load(res(gen.model_file("MLP_RES_DNN", float_vars([8, 6, 5]))))
expect(f.get("kind") == "float", "MLP_RES_DNN with a float mean is the float kind")
nine = gen.model_file("MLP_RES_DNN_CHAR", [V("mean", np.ones(8), "short")] + gen.dnn_layers(
    [8] * 10, rng, {i: ("short" if i == 1 else "char") for i in range(1, 10)}, "short"))
f, err = load(res(nine))
expect(f.get("ret") == "0" and f.get("nlayers") == "8", "bias10 is never counted: %s" % f.get("nlayers"))

ten = gen.model_file("MLP_RES_DNN_CHAR", [V("bias%d" % i, np.ones(4), "short") for i in range(10)])
f, err = load(res(ten))
expect(f.get("ret") == "60011" and "more layers" in err, "bias0-bias9 overflow the 8-bit arrays: %s" % f.get("ret"))
f, err = load(age(gen.model_file("MLP_RES_DNN_FLOAT", float_vars([8, 5]))), "IVW_AGE")
expect(f.get("ret") == "0" and f.get("fea_dim") == "8", "MLP_AGE from byte 444: %s %s" % (f, err))

sp = ([V("mean", np.ones(8), "int"), V("var", np.ones(8), "int"), V("pri", np.ones(5), "short")] +
      gen.dnn_layers([8, 33, 5], rng, {1: "short", 2: "char"}, "int") +
      [V("weights12_index", np.ones((33, 8)), "uchar"), V("weights23_index", np.ones((5, 33)), "uchar")])
f, err = load(res(gen.model_file("MLP_RES_DNN_SPARSE", sp, [("nwinsize", 7)])))
expect(f.get("kind") == "sparse" and f.get("nwinsize") == "7" and addrs(f, "layer_out", 3) == [1, 1, 0],
       "sparse model: %s %s" % (f, err))
if f.get("ret") == "0":
    order = ["mean", "var", "pri", "weights12", "bias2", "weights12_index", "weights23", "bias3", "weights23_index"]
    layout = gen.padded_layout(order, sp, [4, 4, 2, 2, 4, 1, 1, 4, 1])
    got = [int(f["mean"]), int(f["var"]), int(f["prior"]), int(f["weights"][0]), int(f["bias"][0]),
           int(f["weight_index"][0]), int(f["weights"][1]), int(f["bias"][1]), int(f["weight_index"][1])]
    expect(got == [at for _, at, _ in layout], "sparse block positions %s, writer %s" % (got, layout))

# ---- CNN ---------------------------------------------------------------------------------------
def cnn(model_type, layers, text, extra=()):
    vs = [V("mean", f32(40)), V("var", f32(40)), V("pri", f32(10))] + list(extra)
    for name, rows, cols, wt, bt in layers:
        vs += [V(name + "_bias", np.ones(rows), bt), V(name + "_weight", np.ones((rows, cols)), wt)]
    return gen.cnn_container(gen.model_file(model_type, vs, n=256), text.encode())


def layer_text(name, bottoms=(), out=None, extra=""):
    s = 'layer {\n name: "%s"\n' % name + "".join(' bottom: "%s"\n' % b for b in bottoms)
    if out is not None:
        s += " num_output: %d\n" % out
    return s + extra + "}\n"


def records(f):
    out = []
    for line in f.get("layers", []):
        p = line.split()
        out.append({p[i]: p[i + 1] for i in range(2, len(p) - 1, 1) if not p[i].lstrip("-").isdigit()} |
                   {"in": int(p[p.index("in") + 1]), "out": int(p[p.index("out") + 1]), "w": int(p[p.index("w") + 1]),
                    "si": int(p[p.index("si") + 1])})
    return out


text = (layer_text("conv1", ["label"], 64) + layer_text("conv2", ["conv1"], 32) +
        layer_text("conv3", ["conv1", "conv2"]) + layer_text("conv_sum1", ["conv1", "conv2"]) +
        layer_text("pool1", ["conv3"], extra=" kernel_h: 2\n") + 'layer { name:\t"conv9" }\n')
lay = [("conv1", 64, 9, "float", "float"), ("conv2", 32, 9, "float", "float"), ("conv3", 96, 9, "float", "float"),
       ("conv_sum1", 64, 9, "float", "float")]
f, err = load(cnn("MLP_RES_CNN_SHUFFLE_FLOAT", lay, text))
r = records(f)
expect(f.get("ret") == "0" and len(r) == 5, "shuffle CNN loads: %s %s" % (f, err))
if len(r) == 5:
    expect((r[2]["in"], r[2]["out"]) == (96, 96), "bottoms 64 + 32 give 96: %s" % r[2])
    expect((r[3]["in"], r[3]["out"]) == (64, 64), "a sum layer takes its first bottom: %s" % r[3])
    expect(f.get("nconv") == "4" and f.get("npool") == "1", "a tab is no separator: conv9 is not a layer record")

# 8-bit weights everywhere but conv0 (16-bit), the bias 32-bit, placed without padding.
fix_layers = [("conv0_dw", 4, 9, "short", "int"), ("conv1_dw", 4, 9, "char", "int")]
fix_text = layer_text("conv0_dw", ["label"], 4) + layer_text("conv1_dw", ["conv0_dw"], 4)
qt = [V("QBias", np.ones(4), "char"), V("QWeight", np.ones(4), "int"), V("QBiasOut", np.ones(4), "int")]
f, err = load(cnn("MLP_RES_CNN_FIX", fix_layers, fix_text, qt))
r = records(f)
expect(f.get("ret") == "0" and len(r) == 2, "fix CNN loads: %s %s" % (f, err))
if len(r) == 2:
    start = int(f["qbias_out"]) + gen.pad(4) * 4
    expect(r[0]["w"] == start + 16 and r[1]["w"] == start + 16 + 72 + 16,
           "conv0_dw 16-bit, conv1_dw 8-bit weights: %s %s (from %d)" % (r[0]["w"], r[1]["w"], start))

v2 = (layer_text("conv0", [], 4) + layer_text("concate0", []) + layer_text("conv1", [], 8) +
      layer_text("conv2", [], 16) + layer_text("conv3", [], 32))
f, err = load(cnn("MLP_RES_CNN_FIX_V2", [("conv%d" % i, 4, 4, "short" if i == 0 else "char", "int") for i in range(4)],
                  v2, qt[:2]))
r = records(f)
expect(len(r) == 4 and [x["in"] for x in r] == [1, 8, 8, 16],
       "FIX_V2 input channels: %s %s" % ([x["in"] for x in r], err[-300:]))

f, err = load(gen.model_resource(b"MLP_ENN", gen.sub_resource(b"ENN_MODEL", b"layer {}"), b"MLP_ENN", sub_count=1))
expect(f.get("ret") == "60007" and " | Res MLP_ENN is InValid" in err, "no ENN_PARAM: %s" % err)
many = layer_text("conv0", [], 4) + "".join(layer_text("pool%d" % i, []) for i in range(300))
f, err = load(cnn("MLP_RES_CNN_SHUFFLE_FLOAT", [("conv0", 4, 9, "float", "float")], many))
expect(f.get("ret") == "60007" and "more than 300" in err, "301 layer records refused: %s" % f.get("ret"))

# ---- keyword confidence networks --------------------------------------------------------------
def keyword(data):
    with tempfile.NamedTemporaryFile(delete=False) as f:
        f.write(data)
    try:
        p = subprocess.run([DRIVER, "keyword", f.name], capture_output=True, text=True)
        driver_ok(p, "keyword")
    finally:
        os.unlink(f.name)
    out = {}
    for line in p.stdout.splitlines():
        parts = line.split()
        if parts[0] == "keyword":
            out.setdefault("keywords", []).append(parts[1])
        else:
            out[parts[0]] = parts[1:] if len(parts) > 2 else parts[1]
    return out, p.stderr


text = gen.keyword_text(2)
fix = gen.confidence_fix(2, [("thresh", "0.5"), ("keyword0", "ab"), ("keyword2", "cd"), ("keyword9", "zz")])
for enc in (True, False):
    f, err = keyword(gen.keyword_container(text, gen.confidence_model_file(fix, enc), enc))
    expect(f.get("ret") == "0" and f.get("confidence") == "fix" and f.get("keywords") == ["ab", "cd"] and
           f.get("thresh") == "0.500", "8-bit confidence (%s): %s %s" % (enc, f, err[-300:]))
fv = [V("bias%d" % (l + 2), f32(1, 8)) for l in range(3)] + [V("weights%d%d" % (l + 1, l + 2), f32(8, 8))
                                                             for l in range(3)]
fv += sum([[V("afternormweights%d%d" % (l + 1, l + 2), f32(1, 8)), V("mean%d%d" % (l + 1, l + 2), f32(1, 8))]
           for l in range(3)], [])
f, err = keyword(gen.keyword_container(text, gen.confidence_model_file(gen.model_file("MLP_RES_DNN_DECCONFIDENCE", fv))))
expect(f.get("confidence") == "float" and f.get("nlayers") == "3", "float confidence: %s %s" % (f, err[-300:]))
if f.get("confidence") == "float":
    norm = [int(x) for x in f["afternormweights"][:3]]
    expect(norm[0] >= 0 and norm[1] >= 0 and norm[2] == -1, "layers 0 and 1 are normalised, 2 not: %s" % norm)
    expect([int(x) for x in f["layer_out"][:3]] == [8, 8, 8], "layer_out from the bias columns")
    expect(f["layer_mean"][2] == "-1", "the last layer gets no normalisation")

model = gen.confidence_model_file(fix)
bad_magic = b"corvanX\0" + model[8:]
bad_md5 = model[:20] + b"f" * 32 + model[52:]
f_float = gen.confidence_model_file(gen.model_file("MLP_RES_DNN_FLOAT", float_vars([8, 5])))
short = bytearray(gen.keyword_container(text, model))
struct.pack_into("<I", short, 96, struct.unpack_from("<I", short, 96)[0] + 1)
for name, data, code, line in (
        ("magic", gen.keyword_container(text, bad_magic), "60007", "Head Error"),
        ("digest", gen.keyword_container(text, bad_md5), "60011", "is invalid"),
        ("float DNN", gen.keyword_container(text, f_float), "0", " dnn dec confidence res is NULL. ignore it"),
        ("second type", gen.keyword_container(text, model, second=b"DNN_MODEX"), "60011", "invalid res type: DNN_MODEX"),
        ("container short", bytes(short), "60011", "beyond the data"),
        ("model table", gen.keyword_container(text, gen.confidence_model_file(bytearray(fix[:48]) + struct.pack(
            "<i", 129) + fix[52:])), "60011", "variable table"),
        ("9 layers", gen.keyword_container(text, gen.confidence_model_file(gen.confidence_fix(9))), "0",
         "more layers")):
    f, err = keyword(data)
    expect(f.get("ret") == code and line in err, "confidence %s: %s / %s" % (name, f.get("ret"), err.strip()[-200:]))
f, err = keyword(gen.header_v3(b"", b"IVW_KEYWORD_WITH_DECCONFIDENCE"))
expect("decConfidence" not in err, "a 128-byte container is keyword text: %s" % err[-200:])

for fl in failures:
    print("FAIL:", fl)
print("%d failures" % len(failures))
sys.exit(1 if failures else 0)
