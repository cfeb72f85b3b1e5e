#!/usr/bin/python3
"""Trains the neural residual-echo and noise suppressor's default model.

    tools/train_aes/train_aes.py BUILD_DIR WORK_DIR [--out FILE] [--jobs N] [--threads N] [--steps N]
                                 [--init FILE] [--tune-steps N --tune-talker-weight W]
                                 [--no-path-scenes] [--engine-before] [--torch-seed N]
                                 [--log-weight W] [--change-weight W]

With the defaults it makes the recipe's model (about 4 minutes of dumps with 3 jobs and 7 minutes of
training on one torch thread; more threads only help on an idle machine). The committed
board/cae/nn/model/aes_default.weights are these defaults' run on the engine before its drive curve took a
bend per half. Runs on the present engine that took more echo off after a path change (--log-weight 0.3,
--change-weight, a second stage) also took more of the talker's keywords under the loudspeaker's speech or
woke the board on its own keyword more often, so those weights stay (tools/aec_compare/MEASUREMENTS.md,
"The neural stage's recipe on the engine as it ships"). --talker-weight W makes taking talker cost more
than leaving echo; on the present engine every W > 0 tried gave up too much echo in the hard scene
(tools/README.md). --change-weight W weighs the second after each echo path change W times in the loss.
Half the scenes are echo path changes of the benchmarks' kinds with the training side's loudspeakers
(--no-path-scenes: none), and the dumps come from the engine as it ships, the drive curve learnt and the
chief beam keeping its talker (--engine-before: both off, as the weights shipped before learnt). Runs
of this recipe differ most in the hard path scenes; the torch seed (--torch-seed) of the shipped
weights was chosen among several on the path benchmark's tuning set (tools/aec_compare/MEASUREMENTS.md).

A second stage (--tune-steps) goes on from the first with its own seeds and its own talker weight;
--init FILE takes the first stage's weights and normaliser from a weights text instead of training
them (e.g. the shipped model, to try second stages on the present engine's dumps in minutes).

Steps (each one skipped when its output is already in WORK_DIR):
  1. material: espeak-ng speaks sentences drawn from a fixed word list with a seeded choice
     of voice, pitch and speed; the clips are resampled to 16 kHz and joined into one stream per
     scene for the talker and one for the loudspeaker (every fourth scene keeps the recipe's
     synthetic speech-like signals instead, the material of the tests); in another fourth the
     loudspeaker plays music from tools/gen_music's training side (its training styles in turn,
     the scene's seed as the piece's) throughout the scene, so the talker only speaks over it;
  2. dumps: BUILD_DIR/tools/train_aes/aes_dump runs the engine on each scene of the recipe
     (train_scene.cpp) and writes the network's inputs as step 2 computes them and the band
     energies of the mixture's and the talker's output spectra;
  3. training: the network's own structure (MlpFsmn.cpp) in torch on CPU, the 8-bit activation and
     weight rounding simulated in the forward pass, fixed seeds;
  4. export: the float weights and the feature normaliser as text, which tools/nn_model_writer
     quantises into the model blob (--trained).

Seeds: scenes 1..TRAIN are the training set, 1001..1000+VALID validation, 2001..2000+TEST the
held-out test set (the test set is only written, never read here: the tests and benchmarks
rebuild it from the same seeds).
Needs Debian's python3-torch, python3-numpy, python3-scipy and espeak-ng (scripts/deps.sh --train).
"""
import argparse
import concurrent.futures
import datetime
import os
import random
import struct
import subprocess
import sys
import time
import wave

import numpy as np

TRAIN_SEEDS = range(1, 401)
VALID_SEEDS = range(1001, 1025)
TEST_SEEDS = range(2001, 2013)
SECONDS = 12.0
TORCH_SEED = 12
BATCH, SEGMENT = 12, 100  # sequences per step, pairs per sequence
COMPRESSION = 0.3
MATERIAL_SEED = 7
SYNTHETIC_EVERY = 4
MUSIC_PHASE = 1  # scenes with seed % SYNTHETIC_EVERY == MUSIC_PHASE play music throughout
MUSIC_DBFS = -20.0
PAIR_S = 2 * 512 / 16000.0  # one dump record: the network's two frames
CHANGE_SPAN_S = 1.0

ACT = 15.875
ACT_MAX = 7.9375
MEM_ROWS, MEM_WIDTH = 21, 256
BANDS = 128

VOICES = ["en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-029", "de", "fr-fr", "es", "it", "nl", "pt",
          "pl", "sv", "da", "fi", "cs"]
VARIANTS = ["", "+m1", "+m2", "+m3", "+m4", "+m5", "+f1", "+f2", "+f3", "+f4", "+f5"]
WORDS = ("time year people way day man thing woman life child world school state family student group "
         "country problem hand part place case week company system program question work government number "
         "night point home water room mother area money story fact month lot right study book eye job word "
         "business issue side kind head house service friend father power hour game line end member law car "
         "city community name president team minute idea kid body information back parent face others level "
         "office door health person art war history party result change morning reason research girl guy "
         "moment air teacher force education light turn on the music play weather tomorrow alarm set call "
         "send message open close volume up down next previous stop start please what is how when where who "
         "quiet loud kitchen living bedroom lamp heating seven eleven twenty forty hundred thousand blue green "
         "yellow orange seventy remind me about the meeting at noon and then wake up early").split()

# Network shapes (name, in, out, groups): the layers MlpFsmn runs, in its order.
PRODUCTS = [("Block1_dnn1", 256, 128, 1), ("Block1_P1", 256, 64, 2), ("Block1_cross", 64, 256, 1),
            ("Block2_dnn1", 256, 160, 1), ("Block2_P1", 160, 48, 4), ("Block2_cross", 48, 256, 1),
            ("Block3_dnn1", 256, 160, 1), ("Block3_P1", 160, 96, 8), ("Block3_cross", 96, 256, 1),
            ("G3_MSE_dnn1", 256, 256, 1), ("G3_MSE_dnn2", 256, 128, 2), ("G3_cnn_out", 128, 256, 1)]
NO_BIAS = {"Block1_cross", "Block3_cross"}


# ---------------------------------------------------------------- material

def speak(text, voice, pitch, speed, path):
    subprocess.run(["espeak-ng", "-v", voice, "-p", str(pitch), "-s", str(speed), "-w", path, text],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)
    from scipy.signal import resample_poly
    g = np.gcd(16000, rate)
    return resample_poly(x, 16000 // g, rate // g)


def write_wav(path, x):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.clip(np.round(x), -32768, 32767).astype("<i2").tobytes())


def stream(rng, seconds, tmp):
    """Sentences in one voice after another, with short pauses, until `seconds` are filled."""
    out, total = [], 0
    while total < seconds * 16000:
        voice = rng.choice(VOICES) + rng.choice(VARIANTS)
        text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 12)))
        x = speak(text, voice, rng.randint(20, 80), rng.randint(130, 200), tmp)
        x = x / max(1.0, np.sqrt(np.mean(x ** 2)))
        pause = np.zeros(int(rng.uniform(0.05, 0.4) * 16000))
        out += [x, pause]
        total += len(x) + len(pause)
    return np.concatenate(out)[:int(seconds * 16000)] * 3000.0


def music_piece(seed):
    """The training piece a music scene plays: (style, seed), never one kept for measuring."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gen_music"))
    import gen_music
    style = gen_music.TRAIN_STYLES[(seed // SYNTHETIC_EVERY) % len(gen_music.TRAIN_STYLES)]
    if gen_music.split_of(style, seed) != "train":
        raise ValueError("music piece %s %d is not on the training side" % (style, seed))
    return gen_music, style


def is_music(seed):
    return seed % SYNTHETIC_EVERY == MUSIC_PHASE


def material(work, seed):
    talker = os.path.join(work, "material", "talker_%d.wav" % seed)
    speaker = os.path.join(work, "material", ("music_%d.wav" if is_music(seed) else "speaker_%d.wav") % seed)
    if not (os.path.exists(talker) and os.path.exists(speaker)):
        rng = random.Random(MATERIAL_SEED * 1000003 + seed)
        tmp = os.path.join(work, "material", "clip_%d.wav" % seed)
        write_wav(talker + ".part", stream(rng, SECONDS, tmp))
        if is_music(seed):
            gen_music, style = music_piece(seed)
            write_wav(speaker + ".part", gen_music.synthesize(style, seed, SECONDS, MUSIC_DBFS) * 32768.0)
        else:
            write_wav(speaker + ".part", stream(rng, SECONDS, tmp))
        os.remove(tmp)
        os.replace(talker + ".part", talker)
        os.replace(speaker + ".part", speaker)
    return talker, speaker


def dump_dir(work, path_scenes, engine_before):
    """Each recipe's dumps in a folder of their own."""
    return os.path.join(work, "dumps", ("path" if path_scenes else "nopath") + ("-before" if engine_before else ""))


def dump(build, work, seed, path_scenes, engine_before):
    out = os.path.join(dump_dir(work, path_scenes, engine_before), "scene_%d.bin" % seed)
    if not os.path.exists(out):
        # Every fourth scene keeps the recipe's synthetic speech-like signals (what the tests use).
        wavs = list(material(work, seed)) if seed % SYNTHETIC_EVERY else []
        if is_music(seed):
            wavs.append("throughout")
        flags = (["--path-scenes"] if path_scenes else []) + (["--engine-before"] if engine_before else [])
        subprocess.run([os.path.join(build, "tools", "train_aes", "aes_dump")] + flags +
                       [out + ".part", str(seed), str(SECONDS)] + wavs, check=True, stdout=subprocess.DEVNULL)
        os.replace(out + ".part", out)
    return out


def read_dump(path):
    with open(path, "rb") as f:
        blob = f.read()
    magic, version, pairs, channels = struct.unpack_from("<4i", blob, 0)
    assert magic == 0x44534541 and version == 1
    params = blob[16:272].split(b"\0")[0].decode()
    rec = 1 + channels * (512 + 4 * BANDS)
    data = np.frombuffer(blob, dtype="<f4", offset=272, count=pairs * rec).reshape(pairs, rec)
    ran = data[:, 0].copy().view(np.int32) == 1
    ch = data[:, 1:].reshape(pairs, channels, 512 + 4 * BANDS)
    return params, ran, ch


def change_weights(params, ran, change_weight):
    """Per pair the network ran on, its weight in the loss: `change_weight` in the second after the
    scene's echo path change (where the canceller is adrift), 1 elsewhere."""
    w = np.ones(len(ran), dtype=np.float32)
    fields = dict(f.split("=", 1) for f in params.split() if "=" in f)
    change_s = float(fields.get("path_change_s", "0"))
    if change_s > 0.0 and change_weight != 1.0:
        start = np.arange(len(ran)) * PAIR_S
        w[(start >= change_s) & (start < change_s + CHANGE_SPAN_S)] = change_weight
    return w[ran]


def sequences(paths, change_weight=1.0):
    """Per scene and channel, the pairs the network ran on: inputs [T, 512], mixture and talker
    band energies [T, 256], and each pair's weight in the loss [T]."""
    seqs = []
    for p in paths:
        params, ran, ch = read_dump(p)
        w = change_weights(params, ran, change_weight)
        for c in range(ch.shape[1]):
            x = ch[ran, c]
            if len(x) > 30:
                seqs.append((x[:, :512].astype(np.float32), x[:, 512:768].astype(np.float64),
                             x[:, 768:1024].astype(np.float64), w))
    return seqs


# ---------------------------------------------------------------- network

def build_net(torch):
    nn = torch.nn
    F = torch.nn.functional

    def ste_round(x):
        return x + (torch.round(x) - x).detach()

    def q_act(x):
        return ste_round(x * ACT) / ACT

    def q_weight(w, rng_max):
        s = rng_max / w.detach().abs().max().clamp_min(1e-8)
        return ste_round(w * s) / s

    class Product(nn.Module):
        def __init__(self, i, o, g, bias, int16):
            super().__init__()
            self.g, self.int16 = g, int16
            self.weight = nn.Parameter(torch.randn(o, i // g) * np.sqrt(2.0 / (i // g)) * 0.5)
            self.bias = nn.Parameter(torch.zeros(o)) if bias else None

        def forward(self, x):  # x [B, T, I]
            w = q_weight(self.weight, 32767.0 if self.int16 else 127.0)
            if not self.int16:
                x = q_act(x)
            B, T, I = x.shape
            y = F.conv1d(x.reshape(B * T, I, 1), w.unsqueeze(-1), None, groups=self.g).reshape(B, T, -1)
            return y if self.bias is None else y + self.bias

    class Fsmn(nn.Module):
        def __init__(self):
            super().__init__()
            c = torch.zeros(MEM_ROWS, MEM_WIDTH)
            c[-1] = 0.5
            c[:-1] = 0.02
            self.coef = nn.Parameter(c)

        def forward(self, m):  # m [B, T, W], rows already rounded; newest row meets coef row 20
            w = q_weight(self.coef, 127.0)
            x = F.pad(m.transpose(1, 2), (MEM_ROWS - 1, 0))
            return F.conv1d(x, w.t().unsqueeze(1), groups=MEM_WIDTH).transpose(1, 2)

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.p = nn.ModuleDict({n: Product(i, o, g, n not in NO_BIAS, n == "Block1_dnn1")
                                    for n, i, o, g in PRODUCTS})
            self.f = nn.ModuleList([Fsmn() for _ in range(3)])
            self.bn_mult = nn.Parameter(torch.ones(3, MEM_WIDTH))
            self.bn_off = nn.Parameter(torch.zeros(3, MEM_WIDTH))
            self.register_buffer("mean", torch.zeros(256))
            self.register_buffer("scale", torch.ones(256))

        def features(self, raw):  # raw [B, T, 512]
            x = (raw.reshape(*raw.shape[:2], 2, 256) - self.mean) * self.scale
            x = x.clone()
            x[..., [0, 1, 128, 129]] = 0.0
            return x

        def block(self, b, x):
            pre = "Block%d_" % b
            x = self.p[pre + "P1"](x).clamp(-8.0, ACT_MAX)
            c = self.p[pre + "cross"](x).clamp(-8.0, ACT_MAX)
            f = self.f[b - 1](q_act(F.relu(c)))
            return c, f

        def bn(self, b, x):
            return (x * self.bn_mult[b] + self.bn_off[b]).clamp(-8.0, ACT_MAX)

        def forward(self, raw):
            x = self.features(raw)
            B, T = x.shape[:2]
            y = self.p["Block1_dnn1"](x.reshape(B, T * 2, 256)).clamp(0.0, ACT_MAX).reshape(B, T, -1)
            s1, f1 = self.block(1, y)
            y = self.bn(0, f1 + s1)
            x = self.p["Block2_dnn1"](y).clamp(0.0, ACT_MAX)
            s1, f = self.block(2, x)
            x = self.bn(1, f + s1)
            y = self.p["Block3_dnn1"](x).clamp(0.0, ACT_MAX)
            s1, f = self.block(3, y)
            y = self.bn(2, f + f1 + s1)
            x = self.p["G3_MSE_dnn1"](y).clamp(0.0, ACT_MAX)
            y = self.p["G3_MSE_dnn2"](x).clamp(0.0, ACT_MAX)
            return torch.sigmoid(self.p["G3_cnn_out"](y))

    return Net()


def targets(ymix, ytalk):
    return np.clip(np.sqrt(ytalk / (ymix + 1e-3)), 0.0, 1.0).astype(np.float32)


def batches(seqs, rng, count, length):
    xs, ts, ws, ys = [], [], [], []
    for _ in range(count):
        x, ym, yt, pw = seqs[rng.randrange(len(seqs))]
        if len(x) > length:
            s = rng.randrange(len(x) - length + 1)
            x, ym, yt, pw = x[s:s + length], ym[s:s + length], yt[s:s + length], pw[s:s + length]
        pad = length - len(x)
        t = targets(ym, yt)
        w = np.repeat(pw[:, None], t.shape[1], axis=1)
        y = ym.astype(np.float32)
        if pad:
            x = np.pad(x, ((0, pad), (0, 0)))
            t = np.pad(t, ((0, pad), (0, 0)))
            w = np.pad(w, ((0, pad), (0, 0)))
            y = np.pad(y, ((0, pad), (0, 0)))
        xs.append(x)
        ts.append(t)
        ws.append(w)
        ys.append(y)
    return np.stack(xs), np.stack(ts), np.stack(ws), np.stack(ys)


def loss_fn(torch, m, t, w, warm, ymix=None, compressed=0.0, log_weight=0.05, talker_weight=0.0):
    """Square error of the gains, plus log10 gain error (deep suppression where the target is near
    zero) and, with `compressed` > 0, the error of power-law compressed magnitudes |g Y|^c against
    |t Y|^c (the loud bands count more)."""
    m, t, w = m[:, warm:], t[:, warm:], w[:, warm:]
    # Gains below a talker's target cost more: removing speech is worse than leaving some echo.
    w = w * (1.0 + talker_weight * t * (m < t).float())
    lin = ((m - t) ** 2 * w).sum() / w.sum()
    lg = ((torch.log10(m + 1e-3) - torch.log10(t + 1e-3)) ** 2 * w).sum() / w.sum()
    loss = lin + log_weight * lg
    if compressed > 0.0 and ymix is not None:
        mag = ymix[:, warm:].clamp_min(0.0) ** (0.5 * COMPRESSION)
        scale = (mag * w).sum() / w.sum() + 1e-6
        err = ((m.clamp_min(1e-6) ** COMPRESSION - t ** COMPRESSION) * mag / scale) ** 2
        loss = loss + compressed * (err * w).sum() / w.sum()
    return loss


def evaluate(torch, net, seqs):
    """Over whole sequences: echo-only attenuation (bands where the talker is absent) and the
    talker's retained energy (bands where it dominates), both in dB."""
    e_in = e_out = t_in = t_out = 0.0
    total, n = 0.0, 0
    with torch.no_grad():
        for x, ym, yt, _ in seqs:
            m = net(torch.from_numpy(x)[None])[0].numpy().astype(np.float64)
            t = targets(ym, yt)
            total += float(np.mean((m - t) ** 2))
            n += 1
            absent = yt < 1e-4 * (ym + 1.0)
            e_in += ym[absent].sum()
            e_out += (m[absent] ** 2 * ym[absent]).sum()
            dom = yt > 0.8 * ym
            t_in += yt[dom].sum()
            t_out += (m[dom] ** 2 * yt[dom]).sum()
    return total / n, 10 * np.log10(e_out / e_in), 10 * np.log10(t_out / t_in)


def fit(torch, net, train, valid, rng, steps, lr, weights):
    """`steps` of Adam at `lr` with a cosine decay; `weights`: the loss's (compressed, log, talker)."""
    opt = torch.optim.Adam(net.parameters(), lr=lr)
    sched = torch.optim.lr_scheduler.CosineAnnealingLR(opt, steps)
    t0 = time.time()
    for step in range(1, steps + 1):
        x, t, w, y = batches(train, rng, BATCH, SEGMENT)
        m = net(torch.from_numpy(x))
        loss = loss_fn(torch, m, torch.from_numpy(t), torch.from_numpy(w), MEM_ROWS, torch.from_numpy(y), *weights)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        sched.step()
        if step % 100 == 0:
            print("step %d loss %.4f (%.0f s)" % (step, loss.item(), time.time() - t0), flush=True)
        if step % 500 == 0 or step == steps:
            v, echo, talk = evaluate(torch, net, valid)
            print("step %d loss %.4f valid mse %.4f echo-only %.1f dB talker %.2f dB (%.0f s)"
                  % (step, loss.item(), v, echo, talk, time.time() - t0), flush=True)


# ---------------------------------------------------------------- export

def export(net, path, provenance):
    lines = ["# Trained weights of the neural suppressor (float), read by nn_model_writer --trained."]
    lines += ["# " + p for p in provenance]

    def put(kind, arr):
        a = np.asarray(arr, dtype=np.float64).reshape(-1)
        lines.append("%s %d %s" % (kind, a.size, " ".join("%.9g" % v for v in a)))

    for i, (name, din, dout, g) in enumerate(PRODUCTS):
        p = net.p[name]
        lines.append("layer %s %d %d %d" % (name, din, dout, g))
        put("weight", p.weight.detach().numpy())
        if p.bias is not None:
            put("bias", p.bias.detach().numpy())
        blk = {"Block1_cross": 0, "Block2_cross": 1, "Block3_cross": 2}.get(name)
        if blk is not None:
            lines.append("layer Block%d_gcnn1 %d %d 1" % (blk + 1, MEM_WIDTH, MEM_WIDTH))
            put("fsmn", net.f[blk].coef.detach().numpy())
            lines.append("layer Block%d_gcnn1_add_bn %d %d 1" % (blk + 1, MEM_WIDTH, MEM_WIDTH))
            put("mult", net.bn_mult[blk].detach().numpy())
            put("offset", net.bn_off[blk].detach().numpy())
    lines.append("layer Other 0 0 1")
    put("mean", net.mean.numpy())
    put("scale", net.scale.numpy())
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def load(torch, net, path):
    """Sets `net` from a weights text that export() wrote; its provenance lines are returned."""
    head, layer, seen = [], None, set()
    blk = {"Block1_gcnn1": 0, "Block2_gcnn1": 1, "Block3_gcnn1": 2,
           "Block1_gcnn1_add_bn": 0, "Block2_gcnn1_add_bn": 1, "Block3_gcnn1_add_bn": 2}
    with open(path) as f:
        for line in f:
            if line.startswith("#"):
                head.append(line[1:].strip())
                continue
            kind, rest = line.split(" ", 1)
            if kind == "layer":
                layer = rest.split()[0]
                continue
            count, *vals = rest.split()
            a = torch.tensor([float(v) for v in vals], dtype=torch.float32)
            assert a.numel() == int(count), "%s %s: %d values" % (layer, kind, a.numel())
            if kind in ("weight", "bias"):
                dst = getattr(net.p[layer], kind)
            elif kind == "fsmn":
                dst = net.f[blk[layer]].coef
            elif kind in ("mult", "offset"):
                dst = (net.bn_mult if kind == "mult" else net.bn_off)[blk[layer]]
            else:
                dst = getattr(net, kind)
            with torch.no_grad():
                dst.copy_(a.reshape(dst.shape))
            seen.add((layer, kind))
    # products' weights and biases, per block fsmn, mult and offset, and the normaliser's two
    assert len(seen) == 2 * len(PRODUCTS) - len(NO_BIAS) + 3 * 3 + 2, "%s: %d arrays" % (path, len(seen))
    return head


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[1])
    ap.add_argument("build")
    ap.add_argument("work")
    ap.add_argument("--out", default=None, help="weights text (default WORK/aes_default.weights)")
    ap.add_argument("--jobs", type=int, default=3, help="scenes dumped at once")
    # One thread: on a busy machine more torch threads mostly wait on each other.
    ap.add_argument("--threads", type=int, default=1, help="torch threads")
    ap.add_argument("--compressed", type=float, default=0.0, help="weight of the compressed-magnitude loss")
    ap.add_argument("--log-weight", type=float, default=0.05, help="weight of the log-gain loss")
    ap.add_argument("--change-weight", type=float, default=1.0,
                    help="weight in the loss of the second after an echo path change")
    ap.add_argument("--talker-weight", type=float, default=0.0, help="extra weight of gains below a talker's target")
    ap.add_argument("--steps", type=int, default=3000)
    ap.add_argument("--init", default=None, help="weights text of the first stage, which is then not trained")
    ap.add_argument("--tune-steps", type=int, default=0, help="steps of the second stage")
    ap.add_argument("--tune-lr", type=float, default=5e-4, help="the second stage's learning rate")
    ap.add_argument("--tune-talker-weight", type=float, default=0.0, help="the second stage's talker weight")
    ap.add_argument("--path-scenes", action=argparse.BooleanOptionalAction, default=True,
                    help="half the scenes become path scenes (train_scene.h): the path changes of the echo "
                         "benchmarks' kinds and the training side's loudspeakers")
    ap.add_argument("--engine-before", action="store_true",
                    help="dumps from the engine without the drive curve and with the chief beam as the sidelobe "
                         "cancellers leave it, as the weights shipped before learnt (by default the engine as it ships)")
    # Runs of one recipe differ most in the hard path scenes: try several and choose on the tuning set.
    ap.add_argument("--torch-seed", type=int, default=TORCH_SEED,
                    help="seed of the weights' start and the batches' draw (the second stage takes the next one)")
    args = ap.parse_args()
    started = time.time()
    for d in ("material", dump_dir(args.work, args.path_scenes, args.engine_before)):
        os.makedirs(os.path.join(args.work, d), exist_ok=True)

    t0 = time.time()
    all_seeds = list(TRAIN_SEEDS) + list(VALID_SEEDS) + list(TEST_SEEDS)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        paths = dict(zip(all_seeds, pool.map(lambda s: dump(args.build, args.work, s, args.path_scenes,
                                                                  args.engine_before), all_seeds)))
    print("data: %d scenes in %.0f s" % (len(all_seeds), time.time() - t0), flush=True)

    import torch
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.torch_seed)
    rng = random.Random(args.torch_seed)
    train = sequences([paths[s] for s in TRAIN_SEEDS], args.change_weight)
    valid = sequences([paths[s] for s in VALID_SEEDS])

    net = build_net(torch)
    feats = np.concatenate([x for x, _, _, _ in train]).reshape(-1, 2, 256)
    mean = feats.mean(axis=(0, 1))
    std = feats.std(axis=(0, 1))
    mean[[0, 1, 128, 129]] = 0.0
    std[[0, 1, 128, 129]] = 1.0
    net.mean.copy_(torch.from_numpy(mean.astype(np.float32)))
    net.scale.copy_(torch.from_numpy((1.0 / np.maximum(std, 1e-3)).astype(np.float32)))

    t0 = time.time()
    if args.init:
        # The first stage's weights and normaliser as an earlier run exported them.
        first = load(torch, net, args.init)
        print("first stage from %s: %s" % (args.init, "; ".join(first[1:3])), flush=True)
    else:
        fit(torch, net, train, valid, rng, args.steps, 2e-3,
            (args.compressed, args.log_weight, args.talker_weight))
    if args.tune_steps:
        # The second stage starts from its own seeds, so that it depends on the first only through
        # its weights (the same whether they come from this run or from --init).
        torch.manual_seed(args.torch_seed + 1)
        fit(torch, net, train, valid, random.Random(args.torch_seed + 1), args.tune_steps, args.tune_lr,
            (args.compressed, args.log_weight, args.tune_talker_weight))
    train_s = time.time() - t0

    out = args.out or os.path.join(args.work, "aes_default.weights")
    v, echo, talk = evaluate(torch, net, valid)
    provenance = [
        "made by tools/train_aes/train_aes.py on %s (UTC)" % datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"),
        "recipe tools/train_aes/train_scene.cpp, %.0f s scenes%s; material espeak-ng (seed %d), music "
        "tools/gen_music (training styles, seeds %% %d == %d, throughout); engine %s"
        % (SECONDS, ", path scenes" if args.path_scenes else "", MATERIAL_SEED, SYNTHETIC_EVERY, MUSIC_PHASE,
           "without drive curve and chief keeping its talker" if args.engine_before else "as it ships"),
        "seeds: train %d..%d, validation %d..%d, test %d..%d; torch seed %d"
        % (TRAIN_SEEDS[0], TRAIN_SEEDS[-1], VALID_SEEDS[0], VALID_SEEDS[-1], TEST_SEEDS[0], TEST_SEEDS[-1],
           args.torch_seed),
        ("first stage from %s" % os.path.basename(args.init) if args.init else
         "%d steps of %d x %d pairs, Adam 2e-3 cosine, loss weights compressed %g log %g talker %g%s"
         % (args.steps, BATCH, SEGMENT, args.compressed, args.log_weight, args.talker_weight,
            " change %g" % args.change_weight if args.change_weight != 1.0 else "")) +
        ("; then %d steps, Adam %g cosine, talker weight %g (seeds %d)"
         % (args.tune_steps, args.tune_lr, args.tune_talker_weight, args.torch_seed + 1) if args.tune_steps else "") +
        ", %d threads: training %.0f s, all %.0f s" % (args.threads, train_s, time.time() - started),
        "validation: mse %.4f, echo-only bands %.1f dB, talker-dominated bands %.2f dB" % (v, echo, talk),
        "torch %s" % torch.__version__,
    ]
    export(net, out, provenance)
    print("\n".join(provenance))
    print("wrote " + out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
