#!/usr/bin/python3
"""The int8 kernels (2x2, grouped, pointwise int16/int32, output layer, depthwise int16, requantisers)
against a numpy integer emulation of their stated arithmetic: saturation after every product in the
stated order (pairs for the grouped product, once for the depthwise tail), wrapping int32 sums,
arithmetic shifts, negative shift amounts as left shifts, int8 saturation (symmetric for the
transposed layer's requantiser). Cases come from int8_kernel_dump (random, fixed seed)."""
import subprocess
import sys

import numpy as np

failures = []


def wrap32(x):
    return int(((int(x) + 2 ** 31) % 2 ** 32) - 2 ** 31)


def s16(x):
    return max(-32768, min(32767, int(x)))


def s8(x):
    return max(-128, min(127, int(x)))


def qshift(v, k):
    return wrap32(v >> k) if k >= 0 else wrap32(v << -k)


def satacc(pairs):
    acc = 0
    for a, b in pairs:
        acc = s16(acc + int(a) * int(b))
    return acc


def check(name, got, want):
    got, want = list(got), list(want)
    if got != want:
        bad = next(i for i, (a, b) in enumerate(zip(got, want)) if a != b) if len(got) == len(want) else -1
        failures.append("%s: first difference at %d (%s != %s)" % (name, bad, got[bad:bad + 3], want[bad:bad + 3]))


def two_by_two(p, a):
    ni, no, d, e = p
    i, w = a["in"], a["w"]
    f, g = d // 2, e // 2
    out = []
    for o in range(no):
        for pos in range(f * g):
            t, x = divmod(pos, f)
            out.append(satacc((i[c * d * e + (2 * t + tt) * d + 2 * x + ft], w[(o * ni + c) * 4 + tt * 2 + ft])
                              for c in range(ni) for tt in range(2) for ft in range(2)))
    return out


def group(p, a):
    groups, co, S = p
    i, w = a["in"], a["w"]
    no = groups * co
    out = [0] * (S * no)
    for pos in range(S):
        for gr in range(groups):
            for o in range(co):
                base = gr * co * co + (o // 8) * co * 8 + o % 8
                acc = 0
                for k in range(0, co, 2):
                    pair = int(i[pos * no + gr * co + k]) * int(w[base + k * 8]) + \
                        int(i[pos * no + gr * co + k + 1]) * int(w[base + (k + 1) * 8])
                    acc = s16(acc + s16(pair))
                out[pos * no + gr * co + o] = acc
    return out


def pw16(p, a):
    ni, no, P = p
    return [satacc((a["in"][c * P + q], a["w"][o * ni + c]) for c in range(ni)) for o in range(no) for q in range(P)]


def pw32(p, a):
    ni, no, S = p
    full = no // 8 * 8
    out = []
    for q in range(S):
        for o in range(no):
            if o < full:
                wo = lambda c: (o // 8) * ni * 8 + c * 8 + o % 8  # noqa: E731
            else:
                wo = lambda c: full * ni + (o - full) * ni + c  # noqa: E731
            out.append(wrap32(sum(int(a["in"][q * ni + c]) * int(a["w"][wo(c)]) for c in range(ni))))
    return out


def out_layer(p, a):
    K, N = p
    return [satacc((a["in"][r * K + k], a["w"][(n // 8) * K * 8 + k * 8 + n % 8]) for k in range(K))
            for r in range(8) for n in range(N)]


def depwise16(p, a):
    Nc, d, e, s = p
    i, w = a["in"], a["w"]
    f, g = (d - 3) // s + 1, (e - 3) // s + 1
    out = []
    for t in range(g):
        for x in range(f):
            for c in range(Nc):
                prods = [(i[((t * s + tt) * d + x * s + ft) * Nc + c], w[(tt * 3 + ft) * Nc + c])
                         for tt in range(3) for ft in range(3)]
                out.append(satacc(prods) if c < Nc // 8 * 8 else s16(sum(int(u) * int(v) for u, v in prods)))
    return out


def requant(p, a):
    Nc, S = p
    b = a["bias"]
    i32, i16 = a["in32"], a["in16"]
    check("add_bias_fix_intIn_charOut", a["intIn_charOut"],
          [s8(qshift(wrap32(wrap32(qshift(int(i32[c * S + j]), 9) + int(b[c])) * 37), 6))
           for c in range(Nc) for j in range(S)])
    check("add_bias_fix_short (symmetric)", a["short"],
          [max(-127, min(127, qshift(wrap32(wrap32(qshift(int(i16[c * S + j]), -1) + int(b[c])) * 3), 5)))
           for c in range(Nc) for j in range(S)])
    check("add_bias_fix_shortIn_charOut", a["shortIn_charOut"],
          [s8(qshift(wrap32(int(i16[m * S + j]) * 5 + int(b[j])), 9)) for m in range(Nc) for j in range(S)])
    check("add_bias_fix_shortIn_charOut_noTrans", a["noTrans"],
          [s8(qshift(wrap32(int(i16[c * S + j]) * -3 + int(b[c])), 7)) for c in range(Nc) for j in range(S)])


KERNELS = {"2x2": two_by_two, "group": group, "1x1_16": pw16, "1x1_32": pw32, "1x1_out": out_layer,
           "depwise16": depwise16}

p = subprocess.run([sys.argv[1]], capture_output=True, text=True)
if p.returncode != 0 or "runtime error" in p.stderr or "Sanitizer" in p.stderr:
    failures.append("dump failed: %s" % p.stderr[-300:])
cases = []
for line in p.stdout.splitlines():
    w = line.split()
    if w[0] == "case":
        cases.append((w[1], [int(x) for x in w[2:]], {}))
    else:
        cases[-1][2][w[0]] = np.array([int(x) for x in w[1:]], np.int64)
saturated = 0
for name, params, arrays in cases:
    if name == "requant":
        requant(params, arrays)
        continue
    want = KERNELS[name](params, arrays)
    check("%s %s" % (name, params), arrays["out"], want)
    saturated += sum(1 for v in want if v in (32767, -32768))
if len(cases) < 10:
    failures.append("only %d cases" % len(cases))
if saturated < 5:
    failures.append("the cases saturate too rarely to test the order (%d)" % saturated)
if failures:
    print("FAIL:\n  " + "\n  ".join(failures))
    sys.exit(1)
print("ok: %d cases, %d saturated outputs" % (len(cases), saturated))
