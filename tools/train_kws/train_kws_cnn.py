#!/usr/bin/python3
"""Trains the wake-word engine's int8 CNN acoustic model (the mlp_type 5 scorer) on train_kws.py's data.

  train_kws_cnn.py WORK [--out tools/train_kws/model] [--epochs N] [--threads T]

WORK is a work folder that train_kws.py filled (speech, features and its data.json; this script reads
them as train_kws.py --reuse does and makes no data of its own). The network (kws_cnn_net.py) is the
engine's six-layer int8 CNN over the 24 bands of each frame, scoring the same 170 outputs as the float
DNN. It is trained in float with the engine's block structure (8 frames a block, the rows each layer
carries from the block before), then quantised after training: int16 inputs and first-layer weights,
int8 weights and maps elsewhere, each layer's integer multiplier and shift chosen from the maps of
validation speech so that the int16 sums of the int8 layers stay inside their range.

Writes kws_cnn.weights: provenance, the float weights and the integer model (natural layouts); the
resource writer (gen_ivw_res.py speech DIR scorer=cnn) lays the integers out for the engine. Retraining
is done by hand, never by the tests; fixed seeds, one torch thread by default.
"""
import argparse
import json
import math
import os
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import kws_cnn_net as net  # noqa: E402
import train_kws  # noqa: E402

SEED = train_kws.SEED
# The int16 sums of the int8 layers saturate: the weights' scale keeps the largest sums of speech (all
# but the top TOP percentile) under HEADROOM.
HEADROOM, TOP = 30000, 99.99
# Int8 maps span all but the top ACT_TOP percentile of their values on speech (the rest saturate).
ACT_TOP = 99.9


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, flush=True)


def load(work):
    with open(os.path.join(work, "data.json")) as f:
        utts, _, _, phones = json.load(f)
    phone_index = {p: i for i, p in enumerate(phones)}
    return train_kws.assemble(utts, phone_index), 2 + train_kws.STATES_PER_PHONE * len(phones)


def sequences(rows_list, labs, mean, scale):
    """Per utterance: the row sequence the network reads and the target of each output row (-100: none)."""
    out = []
    for rows, lab in zip(rows_list, labs):
        x = ((rows[:, :net.F] - mean) * scale).astype(np.float32)
        G, nb = net.rows_of(x)
        y = np.full(8 * nb, -100, np.int64)
        t = lab.astype(np.int64).copy()
        t[t == train_kws.OTHER] = -100
        y[net.LEAD - 1:net.LEAD - 1 + len(t)] = t
        out.append((G, y))
    return out


def make_torch_net(outdim):
    import torch
    import torch.nn.functional as Fn

    class CnnFix(torch.nn.Module):
        def __init__(self):
            super().__init__()
            P = torch.nn.Parameter
            r = lambda *s, fan: P(torch.randn(*s) / math.sqrt(fan))  # noqa: E731
            self.w0, self.b0 = r(net.C0, 3, 3, fan=9), P(torch.zeros(net.C0))
            self.wp, self.bp = r(net.P, net.C0, 2, 2, fan=4 * net.C0), P(torch.zeros(net.P))
            self.w1, self.b1 = r(net.C0, 3, 3, fan=9), P(torch.zeros(net.C0))
            self.w2, self.b2 = r(net.C1, net.C0, fan=net.C0), P(torch.zeros(net.C1))
            self.w3, self.b3 = r(net.C1, net.GROUP, fan=net.GROUP), P(torch.zeros(net.C1))
            self.wd, self.bd = r(net.D * 8, net.K, fan=net.K), P(torch.zeros(net.D))
            self.wo, self.bo = r(outdim, net.D, fan=net.D), P(torch.zeros(outdim))
            self.register_buffer("inv", torch.from_numpy(np.argsort(self.table())))

        @staticmethod
        def table():
            # A fixed shuffle of the grouped layer's channels: every group feeds every pooled position.
            return np.arange(net.C1).reshape(net.GROUP, -1).T.reshape(-1).astype(np.int16)

        def forward(self, G):  # G: [B, 8 nb + 2, F + 2] -> logits [B, 8 nb, outdim]
            B, nb = G.shape[0], (G.shape[1] - 2) // 8
            lk = lambda x: Fn.leaky_relu(x, 0.125)  # noqa: E731
            x0 = Fn.conv2d(G[:, None], self.w0[:, None], self.b0)  # [B, C0, T, F]
            p = Fn.conv2d(x0, self.wp, self.bp, stride=2)  # [B, P, T/2, F/2]
            pooled = lk(Fn.max_pool2d(x0, 2))
            d = Fn.conv2d(Fn.pad(pooled, (1, 1, 2, 0)), self.w1[:, None], self.b1, stride=2, groups=net.C0)
            v = lk(torch.einsum("oc,bcth->both", self.w2, d) + self.b2[:, None, None])
            vp = Fn.pad(v, (1, 1, 1, 0))
            idx = torch.arange(nb)[:, None] * 2 + torch.arange(3)[None, :]
            gb = vp[:, :, idx].reshape(B, net.C1 // net.GROUP, net.GROUP, nb, 3, net.GW)
            g = torch.einsum("goi,bgintw->bngotw", self.w3.reshape(net.C1 // net.GROUP, net.GROUP, net.GROUP), gb)
            g = g.reshape(B, nb, net.C1, 3, net.GW) + self.b3[None, None, :, None, None]
            pb = p.reshape(B, net.P, nb, 4, net.F // 2).permute(0, 2, 1, 3, 4).reshape(B, nb, -1)
            pb = pb[:, :, :net.C1 * 3 * net.GW].reshape(B, nb, net.C1, 3, net.GW)
            r = lk((g + pb) / 2)[:, :, self.inv]
            vec = torch.stack([torch.stack([r[..., t0:t1, f0:f1].amax(dim=(-2, -1)) for f0, f1 in net.POOL_F], -1)
                               for t0, t1 in net.POOL_T], -2).reshape(B, nb, net.K)
            dec = (vec @ self.wd.T).reshape(B, nb, net.D, 8) + self.bd[None, None, :, None]
            out = torch.einsum("od,bndt->bnto", self.wo, dec) + self.bo
            return out.reshape(B, nb * 8, -1)

        def weights(self):
            w = {k: getattr(self, k).detach().numpy().astype(np.float64) for k in net.FLOAT_NAMES}
            w["table"] = self.table()
            return w

    return CnnFix()


def batches(seqs, size, rng):
    order = sorted(range(len(seqs)), key=lambda i: len(seqs[i][0]))
    groups = [order[i:i + size] for i in range(0, len(order), size)]
    rng.shuffle(groups)
    return groups


def stack(seqs, ids):
    import torch
    n = max(len(seqs[i][1]) for i in ids) // 8
    G = np.zeros((len(ids), 8 * n + 2, net.F + 2), np.float32)
    Y = np.full((len(ids), 8 * n), -100, np.int64)
    for k, i in enumerate(ids):
        g, y = seqs[i]
        G[k, :len(g)] = g
        Y[k, :len(y)] = y
    return torch.from_numpy(G), torch.from_numpy(Y)


def accuracy(model, seqs):
    import torch
    right = total = 0
    with torch.no_grad():
        for ids in batches(seqs, 64, np.random.default_rng(0)):
            G, Y = stack(seqs, ids)
            keep = Y >= 0
            right += (model(G).argmax(-1)[keep] == Y[keep]).sum().item()
            total += keep.sum().item()
    return right / max(total, 1)


def train(args, data, outdim):
    import torch
    torch.manual_seed(SEED)
    torch.set_num_threads(args.threads)
    allrows = np.concatenate(data["train"][0])[:, :net.F]
    mean = allrows.mean(0)
    scale = 1.0 / (allrows.std(0) + 1e-3)
    tr = sequences(*data["train"], mean, scale)
    va = sequences(*data["valid"], mean, scale)
    log("utterances: train %d, validation %d" % (len(tr), len(va)))
    model = make_torch_net(outdim)
    opt = torch.optim.Adam(model.parameters(), lr=args.lr)
    rng = np.random.default_rng(SEED)
    per_epoch = len(batches(tr, args.batch, rng))
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, args.epochs * per_epoch)
    lossf = torch.nn.CrossEntropyLoss(ignore_index=-100)
    acc = 0.0
    for ep in range(args.epochs):
        for ids in batches(tr, args.batch, rng):
            G, Y = stack(tr, ids)
            opt.zero_grad()
            loss = lossf(model(G).reshape(-1, outdim), Y.reshape(-1))
            loss.backward()
            opt.step()
            sched.step()
        acc = accuracy(model, va)
        log("epoch %d: train loss %.3f, validation frame accuracy %.3f" % (ep + 1, loss.item(), acc))
    return model.weights(), mean, scale, acc, va


# ---- quantisation ---------------------------------------------------------------------------------
def shift_for(ratio, lo=2 ** 12):
    """The shift b and multiplier m with m / 2^b close to ratio, m in [lo, 2 lo)."""
    b = max(1, int(math.floor(math.log2(lo / ratio))) + 1)
    return b, int(round(ratio * 2 ** b))


def float_maps(w, G):
    """The float maps of the network over G, by layer (pre-activation where the int8 map is)."""
    T = 8 * ((len(G) - 2) // 8)
    x0 = np.zeros((net.C0, T, net.F))
    for tt in range(3):
        for ft in range(3):
            x0 += G[None, tt:tt + T, ft:ft + net.F] * w["w0"][:, tt, ft][:, None, None]
    acc0 = x0.copy()
    x0 += w["b0"][:, None, None]
    x0r = x0.reshape(net.C0, T // 2, 2, net.F // 2, 2)
    pacc = np.einsum("qcij,cTiFj->qTF", w["wp"], x0r)
    rp = np.pad(net.leaky(x0r.max(axis=(2, 4))), ((0, 0), (2, 0), (1, 1)))
    dacc = np.zeros((net.C0, T // 4, net.HO))
    for tt in range(3):
        for ft in range(3):
            dacc += rp[:, tt:tt + T // 2 - 1:2, ft:ft + 2 * (net.HO - 1) + 1:2] * w["w1"][:, tt, ft][:, None, None]
    d = dacc + w["b1"][:, None, None]
    vacc = np.einsum("oc,cth->oth", w["w2"], d)
    v = net.leaky(vacc + w["b2"][:, None, None])
    gacc = np.einsum("goi,gitw->gotw", w["w3"].reshape(-1, net.GROUP, net.GROUP),
                     np.pad(v, ((0, 0), (0, 0), (1, 1))).reshape(-1, net.GROUP, T // 4, net.GW))
    return dict(acc0=acc0, x0=x0, pacc=pacc, p=pacc + w["bp"][:, None, None], dacc=dacc, d=d, vacc=vacc,
                v=vacc + w["b2"][:, None, None], gacc=gacc, g=gacc.reshape(net.C1, -1) + w["b3"][:, None])


def quantise(w, mean, scale, calib):
    """The integer model of float weights w; calib: float row sequences of speech for the ranges."""
    big = lambda key: np.percentile(np.abs(np.concatenate([m[key].reshape(-1) for m in maps])), ACT_TOP)  # noqa
    top = lambda key: np.percentile(np.abs(np.concatenate([m[key].reshape(-1) for m in maps])), TOP)  # noqa
    maps = [float_maps(w, G) for G in calib]
    q = {"mean": np.round(mean * net.FEA_SCALE).astype(np.int64),
         "var": np.round(scale * net.S_IN * 8192 / net.FEA_SCALE).astype(np.int64), "table": w["table"]}
    qw, qb, qo = [0] * 7, [0] * 7, [0] * 7
    # Layer 0: int16 x int16 sums in int32; ((acc >> a) + bias) * c >> b.
    s0 = min(16383 / np.abs(w["w0"]).max(), 2 ** 29 / (net.S_IN * top("acc0")))
    q["w0"] = np.round(w["w0"] * s0).astype(np.int64)
    sacc = net.S_IN * s0
    qw[0] = max(0, int(math.floor(math.log2(sacc * top("x0") / 2 ** 14))))
    t = sacc / 2 ** qw[0]
    s_x0 = 127 / big("x0")
    qb[0], qo[0] = 16, int(round(s_x0 / t * 2 ** 16))
    q["b0"] = np.round(w["b0"] * t).astype(np.int64)
    s_x0 = qo[0] * t / 2 ** 16
    s_r = 127 / max(big("p"), big("g"))

    def int8_layer(step, wkey, bkey, s_in, acc_key, s_out, headroom=HEADROOM):
        sw = min(127 / np.abs(w[wkey]).max(), headroom / (s_in * top(acc_key)))
        q[wkey] = np.clip(np.round(w[wkey] * sw), -127, 127).astype(np.int64)
        sacc = s_in * sw
        qb[step], qw[step] = shift_for(s_out / sacc)
        q[bkey] = np.round(w[bkey] * s_out * 2 ** qb[step]).astype(np.int64)
        return qw[step] * sacc / 2 ** qb[step]

    s_r = int8_layer(1, "wp", "bp", s_x0, "pacc", s_r)
    s_d = int8_layer(2, "w1", "b1", s_x0, "dacc", 127 / big("d"))
    s_v = int8_layer(3, "w2", "b2", s_d, "vacc", 127 / big("v"))
    int8_layer(4, "w3", "b3", s_v, "gacc", s_r)
    # The transposed and output layers, from the vectors and rows of the float network.
    vecs, decs = [], []
    for G in calib:
        vec, dec = tail(w, G)
        vecs.append(vec)
        decs.append(dec)
    vec, dec = np.concatenate(vecs), np.concatenate(decs)
    dacc = vec @ w["wd"].T
    sw = min(127 / np.abs(w["wd"]).max(), HEADROOM / (s_r * np.percentile(np.abs(dacc), TOP)))
    q["wd"] = np.clip(np.round(w["wd"] * sw), -127, 127).astype(np.int64)
    sacc = s_r * sw
    s_dec = 127 / np.percentile(np.abs(dec), ACT_TOP)
    q["bd"] = np.round(w["bd"] * sacc).astype(np.int64)
    qw[5] = 0
    qb[5], qo[5] = shift_for(s_dec / sacc)
    s_dec = qo[5] * sacc / 2 ** qb[5]
    oacc = dec.reshape(-1, net.D) @ w["wo"].T
    sw = min(127 / np.abs(w["wo"]).max(), HEADROOM / (s_dec * np.percentile(np.abs(oacc), TOP)))
    q["wo"] = np.clip(np.round(w["wo"] * sw), -127, 127).astype(np.int64)
    sacc = s_dec * sw
    qw[6], qb[6], qo[6] = 0, 0, int(round(2 ** 20 / sacc))
    q["bo"] = np.round(w["bo"] * 2 ** 20 / qo[6]).astype(np.int64)
    q["qweight"], q["qbias"], q["qout"] = np.array(qw), np.array(qb), np.array(qo)
    q["pri"] = np.full(len(w["bo"]), int(round(train_kws_prior() * 1024)), np.int64)
    return q


def train_kws_prior():
    sys.path.insert(0, os.path.join(HERE, "..", "gen_ivw_res"))
    import gen_ivw_res
    return gen_ivw_res.SPEECH_PRIOR


def tail(w, G):
    """The pooled vectors and the transposed layer's rows ([block, row, channel]) of the float network."""
    nb = (len(G) - 2) // 8
    vec = _vectors(w, G, nb)
    dec = (vec @ w["wd"].T).reshape(nb, net.D, 8) + w["bd"][None, :, None]
    return vec, dec.transpose(0, 2, 1)


def _vectors(w, G, nb):
    m = float_maps(w, G)
    vp = np.pad(net.leaky(m["v"]), ((0, 0), (1, 0), (1, 1)))
    idx = 2 * np.arange(nb)[:, None] + np.arange(3)[None, :]
    gb = vp[:, idx].reshape(net.C1 // net.GROUP, net.GROUP, nb, 3, net.GW)
    g = np.einsum("goi,gibtw->bgotw", w["w3"].reshape(-1, net.GROUP, net.GROUP), gb).reshape(nb, net.C1, 3, net.GW)
    g += w["b3"][None, :, None, None]
    pb = m["p"].reshape(net.P, nb, 4, net.F // 2).transpose(1, 0, 2, 3).reshape(nb, -1)
    pb = pb[:, :net.C1 * 3 * net.GW].reshape(nb, net.C1, 3, net.GW)
    r = net.leaky((g + pb) / 2)[:, np.argsort(w["table"])]
    return np.stack([np.stack([r[:, :, t0:t1, f0:f1].max(axis=(2, 3)) for f0, f1 in net.POOL_F], -1)
                     for t0, t1 in net.POOL_T], -2).reshape(nb, net.K)


def int_accuracy(q, w, seqs, mean, scale, limit):
    """Frame accuracy of the integer and the float network on the first `limit` sequences."""
    ri = rf = total = 0
    for G, y in seqs[:limit]:
        frames = G[:, 1:net.F + 1] / scale + mean  # back to the trainer's feature values
        fi = np.round(frames * net.FEA_SCALE).astype(np.int64)
        Gi = np.zeros(G.shape, np.int64)
        Gi[:, 1:net.F + 1] = net.normalise_int(fi, q["mean"], q["var"])
        Gi[:net.LEAD] = 0
        Gi[:, 0] = Gi[:, -1] = 0
        Gi[np.all(G == 0, axis=1)] = 0
        keep = y >= 0
        oi = net.int_forward(q, Gi)
        of = net.float_forward(w, G.astype(np.float64))
        ri += (oi.argmax(1)[keep] == y[keep]).sum()
        rf += (of.argmax(1)[keep] == y[keep]).sum()
        total += keep.sum()
    return ri / total, rf / total


def export(path, w, q, provenance, settings=()):
    lines = ["# Trained weights of the wake-word acoustic model (int8 CNN, mlp_type 5), read by gen_ivw_res.py "
             "speech DIR scorer=cnn and by tests/check_cnn_resource.py."]
    lines += ["# " + p for p in provenance]
    lines += ["fea %s %s" % kv for kv in settings]  # the engine's [fea] settings of the features
    lines.append("geometry fea %d c0 %d prj %d c1 %d group %d dec %d out %d" %
                 (net.F, net.C0, net.P, net.C1, net.GROUP, net.D, len(w["bo"])))
    for k in net.FLOAT_NAMES:
        a = np.asarray(w[k], np.float64).reshape(-1)
        lines.append("float %s %d %s" % (k, a.size, " ".join("%.7g" % v for v in a)))
    for k in ["mean", "var", "pri", "table", "qweight", "qbias", "qout"] + net.FLOAT_NAMES:
        a = np.asarray(q[k], np.int64).reshape(-1)
        lines.append("int %s %d %s" % (k, a.size, " ".join(str(int(v)) for v in a)))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("work")
    ap.add_argument("--out", default=os.path.join(HERE, "model"))
    ap.add_argument("--epochs", type=int, default=6)
    ap.add_argument("--batch", type=int, default=16, help="utterances per step")
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()
    t0 = time.time()
    data, outdim = load(args.work)
    w, mean, scale, acc, va = train(args, data, outdim)
    t1 = time.time()
    calib = [G.astype(np.float64) for G, _ in va[:40]]
    q = quantise(w, mean, scale, calib)
    acc_i, acc_f = int_accuracy(q, w, va, mean, scale, 60)
    log("int8 frame accuracy %.3f, float %.3f (60 validation utterances)" % (acc_i, acc_f))
    import torch
    # The features are those train_kws.py dumped into WORK: with its mean normalisation, the resources
    # must turn it on too.
    cmn = train_kws.work_features(args.work) == "cmn"
    prov = ["made by tools/train_kws/train_kws_cnn.py on %s (UTC) from the data of train_kws.py (seed %d)" %
            (time.strftime("%Y-%m-%d %H:%M", time.gmtime()), SEED),
            "model: int8 CNN over the 24 bands, channels %d/%d/%d, groups of %d, transposed %d x 8, %d outputs; "
            "%d epochs, batches of %d utterances, Adam %g cosine, %d torch threads" %
            (net.C0, net.P, net.C1, net.GROUP, net.D, outdim, args.epochs, args.batch, args.lr, args.threads),
            "validation frame accuracy: float %.3f (all), int8 %.3f against float %.3f (60 utterances); "
            "training %.0f s; torch %s" % (acc, acc_i, acc_f, t1 - t0, torch.__version__),
            "features: type 1, %s" % ("with the engine's recursive mean normalisation" if cmn else
                                      "no mean normalisation")]
    os.makedirs(args.out, exist_ok=True)
    export(os.path.join(args.out, "kws_cnn.weights"), w, q, prov, train_kws.CMN_SETTINGS if cmn else ())
    log("written to", args.out)


if __name__ == "__main__":
    main()
