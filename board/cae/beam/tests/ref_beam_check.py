#!/usr/bin/python3
"""Numpy reference of the beamforming stages: runs ref_beam_dump into a temporary folder and
recomputes every stage from its inputs (and, for the per-call checks, from the state the
stage had before the call).

  ref_beam_check.py <path of ref_beam_dump>
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

BINS = 257
REFS = 5
FAILURES = []


def expect(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILURES.append(what)


def load(d, name, shape):
    a = np.fromfile(os.path.join(d, name + ".f32"), dtype=np.float32).astype(np.float64)
    return a.reshape((-1,) + tuple(shape))


def rel_err(a, b):
    return np.max(np.abs(a - b)) / max(np.max(np.abs(b)), 1e-30)


# --------------------------------------------------------------------------- CGMM

SMOOTH = np.array([0.5 * (1 - np.cos(2 * np.pi * (i + 1) / 8)) for i in range(7)]) / 4.0
BEAM_CLASSES = [(11, 0, 1), (1, 2, 3), (3, 4, 5), (5, 6, 7), (7, 8, 9), (9, 10, 11)]
BEAM_WEIGHTS = (0.5, 1.0, 0.5)


def weight_freq():
    a = 0.0046063
    w = np.zeros(BINS)
    for k in range(BINS):
        v = a * np.sin(np.pi * k / 60) if k <= 30 else a if k <= 200 else a * (256 - k) / 56
        w[k] = float("%.5g" % v) if v > 0 else 0.0
    return w


def class_beams(c):
    b1 = c // 2
    return {b1, (b1 + c % 2) % 6}


def top_two(values):
    v = list(values)
    out = []
    for _ in range(2):
        best = 0
        for i in range(1, len(v)):
            if v[i] >= v[best]:
                best = i
        out.append((best, v[best]))
        v[best] = -1.0
    return out


def cgmm_masks(posts, post, score, flags):
    noise = np.ones((6, BINS))
    source = np.zeros((6, BINS))
    for j in range(3, BINS):
        (f, p1), (c2, p2) = top_two(posts[:, j])
        (d, _), (e, _) = top_two(post[:, j])
        for b in class_beams(f):
            noise[b, j] = 0
        if j >= 16 and p1 / (p2 + 1e-10) < 1.2:
            for b in class_beams(c2):
                noise[b, j] = 0
        if f == d and j < 16:
            for b in class_beams(f):
                source[b, j] = 1
        if j >= 16:
            for c in (f, c2, d, e):
                for b in class_beams(c):
                    source[b, j] = 1
    counts = [(noise[b, :112] == 0).sum() for b in range(6)]
    noise[int(np.argmax(counts))] = 0
    noise[:, flags == 0] = 1
    source[:, flags == 0] = 0
    for b in range(6):
        whole = (noise[b, :112] == 0).sum() > 78.4
        run = 0
        for k in range(BINS):
            run = run + 1 if noise[b, k] == 0 else 0
            whole |= run >= 46
        if whole:
            noise[b] = 0
    bpost_s = np.zeros((6, BINS))
    bpost = np.zeros((6, BINS))
    bscore = np.zeros(6)
    for b, cls in enumerate(BEAM_CLASSES):
        for w, c in zip(BEAM_WEIGHTS, cls):
            bpost_s[b, 3:] += w * posts[c, 3:]
            bpost[b, 3:] += w * post[c, 3:]
            bscore[b] += w * score[c]
    return noise, source, bpost_s, bpost, bscore


def check_cgmm(d):
    rinv = (load(d, "rinv_re", (12, 6, 6)) + 1j * load(d, "rinv_im", (12, 6, 6)))  # (bin, c, i, j)
    det = load(d, "det_rinv", (BINS,))                                              # (c, bin)
    wf = weight_freq()
    mic = load(d, "cgmm_mic_re", (6, BINS)) + 1j * load(d, "cgmm_mic_im", (6, BINS))
    flags = load(d, "cgmm_flags", (BINS,))
    prev = load(d, "cgmm_prev_dists", (12, BINS))
    names = ["dist", "dists", "post", "posts", "score"]
    got = {n: load(d, "cgmm_" + n, (12, BINS) if n != "score" else (12,)) for n in names}
    errs = {n: 0.0 for n in names}
    mask_bad = 0
    for h in range(mic.shape[0]):
        x = mic[h]
        q = np.zeros((12, BINS))
        for k in range(3, BINS):
            quad = np.einsum("i,cij,j->c", x[:, k], rinv[k], np.conj(x[:, k])).real
            q[:, k] = np.maximum(quad * 2.0 ** -30, 1e-8) / 6.0
        pad = np.zeros((12, BINS + 6))
        pad[:, 3:BINS + 3] = q
        sm = np.array([[np.dot(SMOOTH, pad[c, k:k + 7]) for k in range(BINS)] for c in range(12)])
        qs = 0.7 * prev[h] + 0.3 * sm
        like = det / (q + 1e-5) ** 1.5
        like_s = det / (qs + 1e-5) ** 1.5
        post = like / (like.sum(axis=0) + 1e-5)
        posts = like_s / (like_s.sum(axis=0) + 1e-5)
        score = (wf[None, :] * posts).sum(axis=1)
        mine = {"dist": q, "dists": qs, "post": post, "posts": posts, "score": score}
        for n in names:
            errs[n] = max(errs[n], rel_err(got[n][h], mine[n]) if n.startswith("dist")
                          else np.max(np.abs(got[n][h] - mine[n])))
        # The mask step from the engine's own posteriors must match exactly.
        noise, source, bps, bp, bs = cgmm_masks(got["posts"][h], got["post"][h], got["score"][h], flags[h])
        mask_bad += int(np.sum(noise != load(d, "cgmm_noise", (6, BINS))[h]))
        mask_bad += int(np.sum(source != load(d, "cgmm_source", (6, BINS))[h]))
        errs.setdefault("beam", 0.0)
        errs["beam"] = max(errs["beam"],
                           np.max(np.abs(bps - load(d, "cgmm_beam_posts", (6, BINS))[h])),
                           np.max(np.abs(bp - load(d, "cgmm_beam_post", (6, BINS))[h])),
                           np.max(np.abs(bs - load(d, "cgmm_beam_score", (6,))[h])))
    expect(errs["dist"] < 1e-5 and errs["dists"] < 1e-5,
           "CGMM distances (rel %.1e, smoothed %.1e)" % (errs["dist"], errs["dists"]))
    expect(errs["post"] < 1e-5 and errs["posts"] < 1e-5 and errs["score"] < 1e-5,
           "CGMM posteriors and class scores (abs %.1e %.1e %.1e)" % (errs["post"], errs["posts"], errs["score"]))
    expect(mask_bad == 0, "CGMM noise and source masks (%d cells differ)" % mask_bad)
    expect(errs["beam"] < 1e-5, "CGMM beam posteriors and scores (abs %.1e)" % errs["beam"])
    # The masks are not trivial: some bins open, some closed, in most hops.
    nm = load(d, "cgmm_noise", (6, BINS))
    expect(0.05 < nm.mean() < 0.95, "CGMM masks mix open and closed bins (%.2f open)" % nm.mean())


# --------------------------------------------------------------------------- GSC

def limit_unit(w):
    m = np.abs(w)
    return np.where(m ** 2 > 1.0, w / np.maximum(m, 1e-30), w)


def gsc_call(state, y, x, nw, sw, fix_null, first, block_step):
    """One call from `state` (w, g, p, s); returns output, blocked references, new state."""
    w, g, p, s = (state[n].copy() for n in ("w", "g", "p", "s"))
    y2 = np.abs(y) ** 2
    if fix_null:
        p = y2 if first else y2 + 0.95 * p
    else:
        p = y2 if first else 0.95 * p + 0.05 * y2
    b = x - w * y[None, :]
    b2 = np.abs(b) ** 2
    mu = sw[None, :] * block_step / (p[None, :] + 0.01 * b2 + 0.01)
    w = limit_unit(w + mu * b * np.conj(y)[None, :])
    if fix_null:
        limited = np.minimum(b2, np.abs(x) ** 2)
        b = x - w * y[None, :]   # the low-band limit (10000) never binds on unit weights
        s = limited if first else np.abs(b) ** 2 + 0.95 * s
    else:
        s = b2 if first else 0.95 * s + 0.05 * b2
    z = (g * b).sum(axis=0)
    e = y - z
    e2 = np.abs(e) ** 2
    nu = nw[None, :] * 0.04 / (s + 0.01 * e2[None, :] + 0.01)
    g = limit_unit(g + nu * e[None, :] * np.conj(b))
    louder = e2 > y2
    out = np.where(louder, y, e)
    return out, b, {"w": w, "g": g, "p": p, "s": s}, (e2, y2)


def load_state(d, prefix, idx):
    st = {}
    st["w"] = load(d, prefix + "_wr", (REFS, BINS))[idx] + 1j * load(d, prefix + "_wi", (REFS, BINS))[idx]
    st["g"] = load(d, prefix + "_gr", (REFS, BINS))[idx] + 1j * load(d, prefix + "_gi", (REFS, BINS))[idx]
    st["p"] = load(d, prefix + "_p", (BINS,))[idx]
    st["s"] = load(d, prefix + "_s", (REFS, BINS))[idx]
    return st


def check_gsc(d):
    for p, fix_null, step in (("gsc", False, 0.04), ("gscfix", True, 0.02)):
        y = load(d, p + "_yr", (BINS,)) + 1j * load(d, p + "_yi", (BINS,))
        x = load(d, p + "_xr", (REFS, BINS)) + 1j * load(d, p + "_xi", (REFS, BINS))
        nw = load(d, p + "_nw", (BINS,))
        sw = load(d, p + "_sw", (BINS,))
        out = load(d, p + "_outr", (BINS,)) + 1j * load(d, p + "_outi", (BINS,))
        blk = load(d, p + "_br", (REFS, BINS)) + 1j * load(d, p + "_bi", (REFS, BINS))
        worst = {"out": 0.0, "b": 0.0, "w": 0.0, "g": 0.0, "p": 0.0, "s": 0.0}
        ties = 0
        for c in range(y.shape[0]):
            pre = load_state(d, p + "_pre", c)
            post = load_state(d, p + "_post", c)
            o, b, st, (e2, y2) = gsc_call(pre, y[c], x[c], nw[c], sw[c], fix_null, c == 0, step)
            diff = np.abs(o - out[c]) / np.max(np.abs(y[c]))
            # Where |E|^2 and |Y|^2 nearly tie, single and double precision may choose apart.
            near = np.abs(e2 - y2) <= 1e-4 * y2
            ties += int(np.sum((diff > 1e-4) & near))
            worst["out"] = max(worst["out"], np.max(np.where(near, 0.0, diff)))
            worst["b"] = max(worst["b"], rel_err(blk[c], b))
            for n in ("w", "g"):
                worst[n] = max(worst[n], np.max(np.abs(post[n] - st[n])))
            for n in ("p", "s"):
                worst[n] = max(worst[n], rel_err(post[n], st[n]))
        expect(max(worst.values()) < 1e-4 and ties < 3,
               "%s: per-call outputs, blocked references and states (%s; %d near ties)"
               % ("GSCProcess_FixNull" if fix_null else "GSCProcess",
                  ", ".join("%s %.1e" % kv for kv in worst.items()), ties))


# --------------------------------------------------------------------------- MultiGSC

def check_multigsc(d):
    br = load(d, "mgsc_br", (6, BINS)) + 1j * load(d, "mgsc_bi", (6, BINS))
    post = load(d, "mgsc_post", (6, BINS))
    noise = load(d, "mgsc_noise", (6, BINS))
    source = load(d, "mgsc_source_in", (6, BINS))
    hops = br.shape[0]
    refs = [[(i + 1 + j) % 6 for j in range(REFS)] for i in range(6)]
    zero = {"w": np.zeros((REFS, BINS), complex), "g": np.zeros((REFS, BINS), complex),
            "p": np.zeros(BINS), "s": np.zeros((REFS, BINS))}
    st1 = [dict(zero) for _ in range(6)]
    st2 = [dict(zero) for _ in range(6)]
    smooth = np.zeros(6)
    prev = None
    hist = np.zeros((6, 60))
    sel_hist = -np.ones((3, 60), int)
    got_s2 = load(d, "mgsc_s2r", (6, BINS)) + 1j * load(d, "mgsc_s2i", (6, BINS))
    got_out = load(d, "mgsc_outr", (3, BINS)) + 1j * load(d, "mgsc_outi", (3, BINS))
    got_sel = load(d, "mgsc_sel", (3,)).astype(int)
    got_loud = load(d, "mgsc_loudest", ()).astype(int)
    got_hist = load(d, "mgsc_powhist", (6, 60))
    got_search = load(d, "mgsc_search", (3,)).astype(int)
    err_s2 = err_out = err_hist = 0.0
    sel_bad = 0
    for h in range(hops):
        src = source[h].copy()
        src[:, :16] = 0.5
        s1 = np.zeros((6, BINS), complex)
        for i in range(6):
            s1[i], _, st1[i], _ = gsc_call(st1[i], br[h, i], br[h, refs[i]], noise[h, i], src[i],
                                           True, h == 0, 0.02)
        ng = noise[h] * (1 - post[h])
        sg = (1 - noise[h]) * post[h]
        s2 = np.zeros((6, BINS), complex)
        for i in range(6):
            s2[i], _, st2[i], _ = gsc_call(st2[i], s1[i], s1[refs[i]], ng[i], sg[i], False, h == 0, 0.04)
        e = (np.abs(s2[:, 10:]) ** 2).sum(axis=1)
        smooth = e if h == 0 else 0.94 * smooth + 0.06 * e
        order = sorted(range(6), key=lambda b: (smooth[b], b))   # stable ascending
        loud = order[-1]
        new = [order[5 - j] for j in range(3)]
        if prev is None:
            prev = list(new)
        for j in range(3):
            if prev[j] in new:
                q = new.index(prev[j])
                new[j], new[q] = new[q], new[j]
        out = np.array([s2[new[j]] if new[j] == prev[j] else 0.75 * s2[new[j]] + 0.25 * s2[prev[j]]
                        for j in range(3)])
        prev = list(new)
        hist = np.roll(hist, -1, axis=1)
        hist[:, -1] = (np.abs(s2[:, 16:]) ** 2).sum(axis=1)
        sel_hist = np.roll(sel_hist, -1, axis=1)
        sel_hist[:, -1] = new
        search = [int(np.argmax([np.sum(sel_hist[s] == b) for b in range(6)])) for s in range(3)]
        scale = np.max(np.abs(br[h]))
        err_s2 = max(err_s2, np.max(np.abs(s2 - got_s2[h])) / scale)
        err_out = max(err_out, np.max(np.abs(out - got_out[h])) / scale)
        err_hist = max(err_hist, rel_err(got_hist[h], hist))
        sel_bad += int(list(got_sel[h]) != new) + int(got_loud[h] != loud) + int(list(got_search[h]) != search)
    expect(err_s2 < 1e-3 and err_out < 1e-3 and err_hist < 1e-3,
           "MultiGSC stages, output beams and power history (%.1e %.1e %.1e)" % (err_s2, err_out, err_hist))
    expect(sel_bad == 0, "MultiGSC selections, loudest beam and history votes (%d differ)" % sel_bad)
    expect(len(set(map(tuple, got_sel))) > 2, "MultiGSC selection changed during the run")


# --------------------------------------------------------------------------- PostFilter

class Bank:
    def __init__(self, left, right):
        self.left = left.astype(int)
        self.low = self.left - 1
        self.rw = right
        self.lw = 1.0 - right

    def f2b(self, x):
        out = np.zeros(24)
        np.add.at(out, self.low, x[:256] * self.lw)
        np.add.at(out, self.left, x[:256] * self.rw)
        return out

    def b2f(self, b):
        return b[self.left] * self.rw + b[self.low] * self.lw


def smooth3(x):
    out = 0.25 * np.roll(x, 1) + 0.5 * x + 0.25 * np.roll(x, -1)
    out[0] = 0.75 * x[0] + 0.25 * x[1]
    out[-1] = 0.75 * x[-1] + 0.25 * x[-2]
    return out


def e_of_v(v):
    return np.where(v < 0.1, 0.5 * (-2.3 * np.log10(v) - 0.6),
                    np.where(v < 1.0, 0.5 * (0.166 - 1.544 * np.log10(v)),
                             0.5 * 10.0 ** (-0.52 * v - 0.26)))


def postfilter_run(x, intf, bank, mapped):
    wn = 1.0 - np.arange(BINS) / 514.0
    n_el = 280
    P = M = T = None
    N = np.zeros(BINS)
    I = np.zeros(BINS)
    gh1 = np.zeros(n_el)
    gprev = np.zeros(n_el)
    sp = np.zeros(n_el)
    zeta = np.zeros(n_el)
    gains, outs = [], []
    for h in range(x.shape[0]):
        n = h + 1
        X2 = np.abs(x[h]) ** 2
        I = np.maximum(intf[h], 0.6 * I)
        L = 3 if n <= 9 else 10 if n <= 49 else 80 if n <= 199 else 32
        Sf = smooth3(X2)
        if n == 1:
            P, M, T, N = Sf.copy(), Sf.copy(), Sf.copy(), X2.copy()
        else:
            P = 0.75 * P + 0.25 * Sf
        if n % L == 0:
            M = np.minimum(P, T)
            T = P.copy()
        else:
            T = np.minimum(T, P)
            M = np.minimum(M, P)
        upd = (P < 3 * M) | (X2 < N)
        N = np.where(upd, 0.97 * N + 0.03 * X2, N)
        lam_b = I + wn * N + 1.0
        def el(v):
            return np.concatenate([v[:256], bank.f2b(v)])
        X2e, Ie, Ne, lam = el(X2), el(I), el(N), el(lam_b)
        gamma = X2e / lam
        alpha = 0.9 - 0.9 * (sp / (sp + lam)) ** 2
        xi = alpha * gh1 ** 2 * gprev + (1 - alpha) * np.maximum(gamma - 1, 0)
        gprev = gamma
        low = xi < 0.1
        xi = np.where(low, 0.1, xi)
        v = np.where(low, gamma * 0.0909091, gamma * xi / (xi + 1))
        v = np.clip(v, 0.001, 1000.0)
        gh1 = xi / (xi + 1) * np.exp(e_of_v(v))
        xif = smooth3(xi[:256])
        zeta[:256] = 0.7 * zeta[:256] + 0.3 * xif
        zeta[256:] = 0.7 * zeta[256:] + 0.3 * xi[256:]
        m = zeta[256:].mean()
        dd = 0.9 * m / (m + 0.15) + 0.1
        f = 10 ** (((1 - dd) * -15 + dd * -8) / 10)
        r = np.minimum((f * Ie[256:] + 10 ** -0.6 * Ne[256:]) / lam[256:], 1.0)
        gmin = bank.b2f(r)
        q = np.minimum(1 - dd * (0.2 + 0.8 / (2.0 + 0.15 / (1.0 + zeta[256:]))), 0.998)
        p = np.where(q >= 0.9, 0.0,
                     np.minimum(1 / (1 + q / (1 - q) * (1 + xi[256:]) * np.exp(-v[256:])), 1.0))
        pb = bank.b2f(p)
        gb = np.concatenate([bank.b2f(gh1[256:]), gh1[256:]])
        gh1 = np.minimum(gh1, 3 * gb)
        sp = 0.8 * gh1 ** 2 * X2e + 0.2 * sp
        g = np.maximum(gb[:256] * gh1[:256] + (1 - gb[:256]) * gb[:256], gmin)
        g = np.minimum(g ** pb * gmin ** (1 - pb), 2.5)
        g = np.append(g, 0.0)
        gains.append(g)
        gm = 0.3 + 0.875 * np.maximum(g - 0.2, 0) if mapped else g
        outs.append(x[h] * gm)
    return np.array(gains), np.array(outs)


def check_postfilter(d):
    bank = Bank(load(d, "fb_left", (256,))[0], load(d, "fb_right", (256,))[0])
    for p, mapped in (("pf0", False), ("pf1", True)):
        x = load(d, p + "_re", (BINS,)) + 1j * load(d, p + "_im", (BINS,))
        intf = load(d, p + "_intf", (BINS,))
        gains, outs = postfilter_run(x, intf, bank, mapped)
        got_g = load(d, p + "_gain", (BINS,))
        got_o = load(d, p + "_outr", (BINS,)) + 1j * load(d, p + "_outi", (BINS,))
        gerr = np.abs(gains - got_g)
        # Threshold decisions (speech absence at 0.9, the noise update) may flip between
        # single and double precision in rare bins: allow a handful, bound the rest tightly.
        bad = int(np.sum(gerr > 1e-3))
        oerr = np.abs(outs - got_o) / np.maximum(np.abs(x), 1.0)
        expect(bad <= 5 and np.median(gerr) < 1e-5,
               "PostFilter %s gains over %d hops (%d of %d bins off by > 1e-3, max %.1e)"
               % ("mapped" if mapped else "plain", x.shape[0], bad, gerr.size, gerr.max()))
        expect(int(np.sum(oerr > 1e-3)) <= 5, "PostFilter %s outputs" % ("mapped" if mapped else "plain"))
        expect(got_g[:, :256].min() < 0.3 and got_g[:, :256].max() > 0.8,
               "PostFilter %s gains span suppression and pass-through" % ("mapped" if mapped else "plain"))


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    with tempfile.TemporaryDirectory() as d:
        subprocess.run([argv[1], d], check=True)
        check_cgmm(d)
        check_gsc(d)
        check_multigsc(d)
        check_postfilter(d)
    print("%d failure(s)" % len(FAILURES))
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
