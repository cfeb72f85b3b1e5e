#!/usr/bin/python3
"""The voiceprint front-end and i-vector model against double-precision numpy references written from
their formulas: PLP frames (perceptual weights, cube root 0.33, inverse DFT, order-12 prediction
solved as a Toeplitz system, cepstra from the log spectrum of the predictor, lifter 22, deltas and
accelerations with repeated edge frames), the Cholesky inverse against numpy.linalg.inv, and the
i-vector of a speaker model and keyword text written by gen_ivw_res and loaded by the loaders."""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import scipy.linalg

sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[2])
import gen_ivw_res as gen  # noqa: E402

DRIVER = sys.argv[1]
failures = []
tmp = tempfile.mkdtemp()
rng = np.random.default_rng(29)

W = np.array([0.0002, 0.0027, 0.0119, 0.0297, 0.0542, 0.0824, 0.1124, 0.144, 0.1778, 0.2147, 0.2555, 0.3004,
              0.3494, 0.4018, 0.4566, 0.5126, 0.5682, 0.6221, 0.6729, 0.7198, 0.7621, 0.7997, 0.8324, 0.8606])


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
    expect(p.returncode == 0 and "Sanitizer" not in p.stderr, "driver %s: %d %s" % (args[:1], p.returncode,
                                                                                    p.stderr[-400:]))
    return p.stdout


def rows(out, tag):
    return np.array([[float(x) for x in l.split()[1:]] for l in out.splitlines() if l.startswith(tag + " ")])


def value(out, tag):
    for l in out.splitlines():
        if l.startswith(tag + " "):
            return int(l.split()[1])
    return None


# ---- PLP ----------------------------------------------------------------------------------------
def plp_reference(fb):
    """Static PLP of each frame, then deltas and accelerations, all in double precision."""
    x = np.maximum(fb.astype(np.float64), 1.0)
    a = (W * x) ** 0.33
    spec = np.concatenate([a[:, :1], a, a[:, -1:]], axis=1)          # 26 points
    # Inverse DFT of the even power spectrum sampled at 0..pi: autocorrelation lags 0..12.
    i = np.arange(13)[:, None]
    j = np.arange(26)[None, :]
    idft = np.where(j == 0, 1.0, np.where(j == 25, np.cos(np.pi * i), 2 * np.cos(np.pi * i * j / 25)))
    r = spec @ idft.T / 50.0
    out = np.zeros((len(fb), 39))
    for t, rt in enumerate(r):
        # Order-12 predictor 1 + sum a_k z^-k from the normal equations, error E = r0 + sum a_k r_k.
        a_k = scipy.linalg.solve_toeplitz(rt[:12], -rt[1:13])
        e = rt[0] + a_k @ rt[1:13]
        # Cepstrum of the minimum-phase all-pole model 1/A: c_n = IDFT(-log|A|^2)[n] for n >= 1.
        n_fft = 1 << 14
        spectrum = np.fft.rfft(np.concatenate([[1.0], a_k]), n_fft)
        c = np.fft.irfft(-np.log(np.abs(spectrum) ** 2), n_fft)[1:13]
        lifter = 1 + 11 * np.sin(np.pi * np.arange(1, 13) / 22)
        out[t, :12] = c * lifter
        out[t, 12] = np.log(e)

    def delta(v):
        n = len(v)
        pad = lambda k: v[np.clip(np.arange(n) + k, 0, n - 1)]  # noqa: E731
        return 0.1 * (pad(1) - pad(-1)) + 0.2 * (pad(2) - pad(-2))

    out[:, 13:26] = delta(out[:, :13])
    out[:, 26:39] = delta(out[:, 13:26])
    return out


T = 60
fb = (rng.gamma(2.0, 40.0, (T, 24)) + 0.05).astype(np.float32)
fb[3, 5] = 0.2
fb[10, :] = 0.5   # a frame entirely below the floor
out = run("plp", path_of("fb", fb.tobytes()), T)
got = rows(out, "plp")
want = plp_reference(fb)
expect(got.shape == want.shape, "PLP frames: %s, want %s" % (got.shape, want.shape))
if got.shape == want.shape:
    err = np.abs(got - want).max(axis=0)
    scale = np.abs(want).max(axis=0)
    print("PLP max error per dimension:", " ".join("%.2g" % e for e in err))
    print("PLP max |value| per dimension:", " ".join("%.2g" % s for s in scale))
    bad = [d for d in range(39) if err[d] > 1e-4 * max(1.0, scale[d])]
    expect(not bad, "PLP dimensions beyond tolerance: %s" % [(d, err[d], scale[d]) for d in bad])

# ---- inverse ------------------------------------------------------------------------------------
for n in (100, 250, 400):
    b = rng.standard_normal((n, n))
    a = (b @ b.T / n + 0.5 * np.eye(n)).astype(np.float32)
    o = os.path.join(tmp, "inv")
    out = run("inv", n, path_of("a", a.tobytes()), o)
    expect(value(out, "ret") == 0, "inverse of %d: %s" % (n, out))
    got = np.fromfile(o, dtype=np.float32).reshape(n, n)
    want = np.linalg.inv(a.astype(np.float64))
    rel = np.abs(got - want).max() / np.abs(want).max()
    print("inverse n=%d: max error relative to the largest element %.2g" % (n, rel))
    expect(rel < 1e-4, "inverse of %d off by %g" % (n, rel))

# ---- i-vector -----------------------------------------------------------------------------------
D, R, O = 39, 8, 64
keywords = [("kwa", [3, 9, 9, 17, 22]), ("kwb", [5, 9, 30, 41, 50, 63])]
vs = []
model = []
for k, (name, st) in enumerate(keywords):
    S = len(set(st))
    weight = rng.random(S).astype(np.float32) + 0.1
    if k == 1:
        weight[2] = 1e-6   # left out of the precision and the linear term
    mean = (rng.standard_normal((S, D)) * 2).astype(np.float32)
    tv = (rng.standard_normal((S, R, D)) * 0.05).astype(np.float32)
    g = rng.standard_normal((S, R, R)) * 0.1
    tvt = np.einsum("sij,skj->sik", g, g).astype(np.float32)
    model.append((name, sorted(set(st)), weight, mean, tv, tvt))
    vs += [gen.Var("name_%d" % k, np.frombuffer(name.encode(), dtype=np.int8), "char"),
           gen.Var("threshold_%d" % k, np.array([0.3 + k], dtype=np.float32)),
           gen.Var("weight_%d" % k, weight.reshape(1, S)),
           gen.Var("mean_%d" % k, mean.reshape(D, S)),          # D rows as the loader counts them
           gen.Var("var_%d" % k, np.ones((D, S), dtype=np.float32)),
           gen.Var("t_%d" % k, tv.reshape(R * D, S)),
           gen.Var("t_var_%d" % k, tv.reshape(R * D, S)),
           gen.Var("t_var_t_trans_%d" % k, tvt.reshape(R * R, S))]
vid = gen.vpr_resource([(b"VPR_MODEL", gen.model_file("VPR_RES", vs))])
text = b"".join(gen.keyword_line(st, 600, name, k) for k, (name, st) in enumerate(keywords))
kw = gen.substitute(text, gen.ENCRYPT_TABLE)
T = 80
fb = rng.gamma(2.0, 40.0, (T, 24)).astype(np.float32)
scores = rng.integers(-2000, 2000, (T, O)).astype(np.int16)
prior = rng.integers(-3000, 3000, O).astype(np.int16)
files = [path_of("vid", vid), path_of("kw", kw), path_of("fb2", fb.tobytes()), path_of("sc", scores.tobytes()),
         path_of("pr", prior.tobytes())]
all_states = sorted(set(s for _, st in keywords for s in st))
p = np.exp((scores[:, all_states].astype(np.float64) - prior[all_states] / 4.0) / 256.0)
post = p / p.sum(axis=1, keepdims=True)


def ivector(k, plp):
    name, st, weight, mean, tv, tvt = model[k]
    idx = [all_states.index(s) for s in st]
    n = post[:, idx].sum(axis=0)
    f = plp[:, :D].T @ post[:, idx] - (mean * n[:, None]).T        # D x S
    L = np.eye(R)
    lin = np.zeros(R)
    for c in range(len(st)):
        if weight[c] > 1e-5:
            L += tvt[c].astype(np.float64) * n[c]
            lin += tv[c].astype(np.float64) @ f[:, c]
    return np.linalg.solve(L, lin)


for word, want_index in (("kwa", 0), ("kwb", 1), ("-", 1), ("undefine", 1), ("nobody", -1)):
    out = run("ivec", *files, T, word)
    expect(value(out, "start") == 0 and value(out, "ret") == 0, "i-vector run for %s: %s" % (word, out[-300:]))
    expect(value(out, "index") == want_index, "index for %s: %s" % (word, value(out, "index")))
    if want_index < 0:
        continue
    plp = rows(out, "plp")
    got = rows(out, "ivec")[0]
    want = ivector(want_index, plp)
    rel = np.abs(got - want).max() / np.abs(want).max()
    print("i-vector %s: max error relative to the largest element %.2g" % (word, rel))
    expect(rel < 1e-4, "i-vector for %s: %s vs %s" % (word, got, want))

# ---- short arrays ------------------------------------------------------------------------------
# One keyword of 32 states, D = 32 (no padding in the block): the i-vector reads S·R·D floats of
# "t_var_0" and S·R·R of "t_var_t_trans_0"; either one column short would be read past the end of the
# model's block, so the loader refuses it and nothing is computed.
def short_model(cut, D=32, R=4, S=32):
    st = list(range(S))
    arrays = {"weight_0": rng.random((1, S)) + 0.1, "mean_0": rng.standard_normal((D, S)), "var_0": np.ones((D, S)),
              "t_0": rng.standard_normal((R * D, S)) * 0.05, "t_var_0": rng.standard_normal((R * D, S)) * 0.05,
              "t_var_t_trans_0": np.tile(np.eye(R).reshape(R * R, 1) * 0.1, (1, S))}
    arrays[cut] = arrays[cut][:, :1]
    vs = [gen.Var("name_0", np.frombuffer(b"kwa", dtype=np.int8), "char"),
          gen.Var("threshold_0", np.array([0.3], dtype=np.float32))]
    vs += [gen.Var(k, v.astype(np.float32)) for k, v in arrays.items()]
    return [path_of("short_vid", gen.vpr_resource([(b"VPR_MODEL", gen.model_file("VPR_RES", vs))])),
            path_of("short_kw", gen.substitute(gen.keyword_line(st, 600, "kwa", 0), gen.ENCRYPT_TABLE))]


for cut, R, have, need in (("t_var_0", 4, 128, 4096), ("t_var_t_trans_0", 32, 1024, 32768)):
    p = subprocess.run([DRIVER, "ivec"] + short_model(cut, R=R) + files[2:] + [str(T), "kwa"], capture_output=True,
                       text=True)
    expect("IVW_VID load failed: 60007" in p.stderr and "start" not in p.stdout and "overflow" not in p.stderr and
           ("variable %s holds %d floats, the model needs %d" % (cut, have, need)) in p.stderr,
           "short %s refused before the i-vector: %s %s" % (cut, p.stdout[-200:], p.stderr[-600:]))

shutil.rmtree(tmp, ignore_errors=True)
if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
