#!/usr/bin/python3
"""Reference for the echo canceller: an independent double-precision model of the whole hop.

Runs ref_aec_dump (path in argv[1]) at levels 5, 2 and 1 on a short echo scene with double
talk, then recomputes every hop in numpy from the canceller's formulas: DC notch and
pre-emphasis, reference ring, band-limited foreground and background outputs with the shared
tail, foreground/background decision, proportional factors with the leak cap, gradient on the
block schedule with the one-hop-older reference, block constraint with its rotation, output
choice with de-emphasis, far-end power, leak estimate, residual-to-error ratio, step weights
and error clipping, and the loudspeaker's drive curve with the learning of its two bends (one per
half) and its even term. Spectra are kept as the 258 entries of the packed layout (bin F/2 twice)
and transformed with numpy's FFT. The float32 implementation must agree on every hop's
outputs, leak estimates, decisions, curve bends and even term and on the final filters.
"""
import os
import sys

import numpy as np
from scipy.signal import lfilter

# The reference helpers shared by every stage live with the base stage's tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "base", "tests"))
from ref_base_common import read_dump  # noqa: E402

NC = 6
N = 512
F = N // 2
B = (N + 4) // 2
HALF_BIN = F // 2  # entry of the first copy of bin F/2; entry HALF_BIN + 1 is the second
E1 = int(np.float32(1) + np.float32(0.1875) * np.float32(N))  # first middle-band entry
E2 = int(np.float32(1) + np.float32(0.3125) * np.float32(N))  # first high-band entry
P0 = 1280 // F  # head blocks, also the last block adapted on every hop
SLOW = 2
PREEMPH = 0.9
NOTCH_R = 0.982
NOTCH_DEN2 = 0.9645508
MIN_LEAK = 0.005
SLOPE_SCALE = 1.0 / 32768.0 ** 2
EVEN_POLE = 0.995
MAX_EVEN = 8.0
MAX_V = 1e-5
TERMS = 3
# The slopes' powers and cross powers as the implementation lays them out: the upper triangle row by row.
CROSS = [(a, b) for a in range(TERMS) for b in range(a, TERMS)]

# Entry -> bin of the packed layout, and entry -> (real, imaginary) float offsets.
ENTRY_BIN = np.array([0] + list(range(1, HALF_BIN + 1)) + list(range(HALF_BIN, F)) + [F])
RE_IDX = np.array([0] + [2 + 8 * ((e - 1) // 4) + (e - 1) % 4 for e in range(1, B - 1)] + [N + 2])
IM_IDX = np.array([1] + [6 + 8 * ((e - 1) // 4) + (e - 1) % 4 for e in range(1, B - 1)] + [N + 3])


def fwd(x):
    return np.fft.rfft(x)[ENTRY_BIN]


def inv(c):
    """Inverse transform; like the implementation it copies the second copy of bin F/2
    over the first in its input and reads only the real parts of DC and Nyquist."""
    c[HALF_BIN] = c[HALF_BIN + 1]
    x = np.zeros(F + 1, complex)
    x[0] = c[0].real
    x[1:HALF_BIN + 1] = c[1:HALF_BIN + 1]
    x[HALF_BIN + 1:F] = c[HALF_BIN + 2:B - 1]
    x[F] = c[B - 1].real
    return np.fft.irfft(x, N)


def power(c):
    return c.real ** 2 + c.imag ** 2


def packed(c):
    p = np.zeros(c.shape[:-1] + (N + 4,))
    p[..., RE_IDX] = c.real
    p[..., IM_IDX] = c.imag
    return p


BAND_END = [E1, E2, B]  # a block with run 0 has the low band, 1 low and middle, 2 all


def drive_curve(x, v_pos, v_neg):
    """tanh(sqrt(v) x) / sqrt(v) with v = v_pos where x >= 0 and v_neg elsewhere, and its derivatives
    in v_pos and in v_neg, from the closed forms; at the smallest bends the leading terms, which the
    closed forms' rounding would swamp."""
    positive = x >= 0
    v = np.where(positive, v_pos, v_neg)
    u = v * x * x
    s = np.sqrt(v)
    small = u < 1e-6
    a = np.where(small, 1.0, s * x)
    t = np.tanh(a)
    with np.errstate(divide="ignore", invalid="ignore"):
        curve = np.where(small, x - v * x ** 3 / 3.0, t / np.where(small, 1.0, s))
        slope = np.where(small, -x ** 3 / 3.0, (a * (1.0 - t * t) - t) / np.where(small, 1.0, 2.0 * v * s))
    return curve, np.where(positive, slope, 0.0), np.where(positive, 0.0, slope)


def even_term(x, knee, dc):
    """q(x): knee tanh(x / knee)^2 through (1 - z^-1) / (1 - 0.995 z^-1), from the filter state dc =
    [last input, last q]; the state is updated."""
    square = knee * np.tanh(x / knee) ** 2 if knee > 0 else np.zeros_like(x)
    q, zf = lfilter([1.0, -1.0], [1.0, -EVEN_POLE], square, zi=[EVEN_POLE * dc[1] - dc[0]])
    dc[0], dc[1] = square[-1], q[-1]
    return q


def solve_terms(num, den, free=(True, True, True)):
    """Least-squares weights of the slopes from their correlations with the error and their powers
    (CROSS), each power raised by a thousandth of itself; a term not free, or whose slope has no
    power, gets none, and none gets any where the free terms leave no unique fit."""
    a = np.zeros((TERMS, TERMS))
    for (r, c), d in zip(CROSS, den):
        a[r, c] = a[c, r] = d
    idx = [t for t in range(TERMS) if free[t] and a[t, t] > 0]
    x = np.zeros(TERMS)
    if not idx:
        return x
    sub = a[np.ix_(idx, idx)].copy()
    sub[np.diag_indices(len(idx))] *= 1.001
    if np.any(np.linalg.eigvalsh(sub) <= 0):
        return x
    x[idx] = np.linalg.solve(sub, np.asarray(num, float)[idx])
    return x


def fit_terms(v, c, num, den):
    """The fit of the bends v and the even term c: a term at a bound that its weight would push past
    is held (weight 0), and the others' weights are fitted without it."""
    x = solve_terms(num, den)
    held = lambda x: [(v[0] <= 0 and x[0] < 0) or (v[0] >= MAX_V and x[0] > 0),
                      (v[1] <= 0 and x[1] < 0) or (v[1] >= MAX_V and x[1] > 0),
                      (c <= -MAX_EVEN and x[2] < 0) or (c >= MAX_EVEN and x[2] > 0)]
    first = held(x)
    if not any(first):
        return x
    x = solve_terms(num, den, [not f for f in first])
    return np.where(held(x), 0.0, x)


class Model:
    def __init__(self, level):
        b4608, b3072, b1536 = (F + 4607) // F, (F + 3071) // F, (F + 1535) // F
        self.m = {1: (b1536, b1536, b1536), 2: (b3072, b1536, b1536),
                  3: (b4608, b1536, b1536), 4: (b3072, b3072, b1536)}.get(
                      level, (b4608, b3072, b1536))
        self.mx = self.m[0]
        self.power_rate = 0.35 / self.mx
        self.step_count = 0
        self.carry = 0.0
        self.leak = np.zeros(NC)
        self.level = 0.0
        self.v = np.zeros(2)
        self.c = 0.0
        self.drive_num, self.drive_den = np.zeros(TERMS), np.zeros(len(CROSS))
        self.long_num, self.long_den, self.long_err = np.zeros(TERMS), np.zeros(len(CROSS)), 0.0
        self.bent = False
        self.hops = 0
        self.c_bent = None  # the implementation's engagement, followed where the share is within rounding of a threshold
        self.state_reset()

    def state_reset(self):
        mx = self.mx
        self.fg_updated = 0
        self.echo_mem = np.zeros(NC)
        self.out_mem = np.zeros(NC)
        self.mic_mem = np.zeros(NC)
        self.adapted = np.zeros(NC, int)
        self.sum_adapt = np.zeros(NC)
        self.screwed_up = np.zeros(NC, int)
        self.davg1 = self.davg2 = self.dvar1 = self.dvar2 = 0.0
        self.pey = np.ones(NC)
        self.pyy = np.ones(NC)
        self.notch = np.zeros((NC, 2))
        self.err_spec_w = np.zeros((NC, B), complex)
        self.err_mag_avg = np.zeros((NC, B))
        self.ref_time = np.zeros(N)
        self.ring = np.zeros((mx + 1, B), complex)
        self.slope_time = np.zeros((TERMS, N))
        self.slope_ring = np.zeros((TERMS, mx + 1, B), complex)
        self.slope_carry = np.zeros(TERMS)
        self.dc = [0.0, 0.0]
        self.fg = np.zeros((NC, mx, B), complex)
        self.bg = np.zeros((NC, mx, B), complex)
        self.prop = []
        for mb in self.m:
            p = 0.7 * np.exp(-2.4 / mb) ** np.arange(mb)
            self.prop.append(np.tile((0.8 * p / p.sum())[:, None], (1, NC)))
        self.prop_new = [p.copy() for p in self.prop]
        self.far_power = np.zeros(B)
        self.err_power_avg = np.zeros((NC, B))
        self.echo_power_avg = np.zeros((NC, B))

    def run(self, j):
        return 2 if j < self.m[2] else (1 if j < self.m[1] else 0)

    def x(self, j):
        return self.ring[(self.ring_pos + j) % (self.mx + 1)]

    def reference(self, hop):
        active = np.mean(hop ** 2)
        if active > 1000.0:
            self.level = self.level + 0.02 * (active - self.level) if self.level > 0 else active
        curve, slope_pos, slope_neg = drive_curve(hop, self.v[0], self.v[1])
        q = even_term(hop, np.sqrt(self.level), self.dc)
        if self.bent:
            hop = curve + self.c * q
        for h, slope in enumerate((slope_pos * SLOPE_SCALE, slope_neg * SLOPE_SCALE, q)):
            g = np.concatenate([[self.slope_carry[h]], slope])
            self.slope_time[h, :F] = self.slope_time[h, F:]
            self.slope_time[h, F:] = g[1:] - PREEMPH * g[:-1]
            self.slope_carry[h] = g[-1]
        r = np.concatenate([[self.carry], hop])
        self.ref_time[:F] = self.ref_time[F:]
        self.ref_time[F:] = r[1:] - PREEMPH * r[:-1]
        self.carry = r[-1]
        self.ring_pos = self.mx - self.step_count % (self.mx + 1)
        self.ring[self.ring_pos] = fwd(self.ref_time)
        for h in range(TERMS):
            self.slope_ring[h, self.ring_pos] = fwd(self.slope_time[h])
        self.sxx = np.sum(self.ref_time[F:] ** 2)
        self.ref_power = power(self.ring[self.ring_pos])

    def schedule(self, q):
        m1, m2, m3 = self.m
        p = P0
        if m3 > p + 2:
            return (list(range(p, -1, -1)) + list(range(m3 - 1 - q, p, -SLOW))
                    + list(range(m2 - 1 - q, m3 - 1, -SLOW)) + list(range(m1 - 1 - q, m2 - 1, -SLOW)))
        blocks = list(range(m3 - 1, -1, -1))
        if m2 <= p + 2:
            blocks += list(range(m2 - 1, m3 - 1, -1))
            if m1 > p + 2:
                blocks += list(range(p, m2 - 1, -1)) + list(range(m1 - 1 - q, p, -SLOW))
            else:
                blocks += list(range(m1 - 1, m2 - 1, -1))
        else:
            blocks += (list(range(p, m3 - 1, -1)) + list(range(m2 - 1 - q, p, -SLOW))
                       + list(range(m1 - 1 - q, m2 - 1, -SLOW)))
        return blocks

    def constrain(self, c, j):
        t = inv(self.bg[c, j])
        t[F:] = 0
        self.bg[c, j] = fwd(t)

    def step(self, mic, c_sff, c_see):
        """One microphone hop; mic is (NC, F). c_sff and c_see are the implementation's
        per-microphone energies, used only to settle an output choice that is a tie within
        rounding."""
        m1, m2, m3 = self.m
        self.step_count += 1
        q = self.step_count % SLOW
        sxx_in = self.sxx

        # Conditioning: the notch as a biquad whose transposed direct-form state is the
        # two notch memories, then pre-emphasis against the last notch output.
        d = np.zeros((NC, F))
        for c in range(NC):
            v, self.notch[c] = lfilter([1.0, -2.0, 1.0], [1.0, -2.0 * NOTCH_R, NOTCH_DEN2],
                                       mic[c], zi=self.notch[c])
            v = NOTCH_R * v
            d[c] = v - PREEMPH * np.concatenate([[self.mic_mem[c]], v[:-1]])
            self.mic_mem[c] = v[-1]

        # Foreground output: head blocks of the foreground filter, tail of the background.
        tails = np.zeros((NC, B), complex)
        y_f = np.zeros((NC, F))
        for c in range(NC):
            for j in range(P0, m1):
                end = BAND_END[self.run(j)]
                tails[c, :end] += self.x(j)[:end] * self.bg[c, j, :end]
            y = tails[c] + sum(self.x(j) * self.fg[c, j] for j in range(P0))
            y_f[c] = inv(y)[F:]
        fg_err = d - y_f
        sff_mic = np.sum(fg_err ** 2, axis=1)
        sff = sff_mic.sum()

        # The drive curve's slopes in its two bends and even term through microphone 0's foreground filter, each
        # less its part along the echo estimate, against the error.
        yy = np.dot(y_f[0], y_f[0])
        gs = []
        for ring in self.slope_ring:
            slope_y = sum(ring[(self.ring_pos + j) % (self.mx + 1)] * self.fg[0, j] for j in range(P0))
            for j in range(P0, m1):
                end = BAND_END[self.run(j)]
                slope_y[:end] += ring[(self.ring_pos + j) % (self.mx + 1)][:end] * self.bg[0, j, :end]
            g = inv(slope_y)[F:]
            gs.append(g - (np.dot(g, y_f[0]) / yy if yy > 0 else 0.0) * y_f[0])
        drive_num = np.array([np.dot(fg_err[0], g) for g in gs])
        drive_den = np.array([np.dot(gs[a], gs[b]) for a, b in CROSS])
        drive_err = np.dot(fg_err[0], fg_err[0])

        # Proportional factors after a foreground update, from the foreground filter.
        ratio = self.pey / self.pyy
        if self.fg_updated:
            self.fg[:, :m2, HALF_BIN] = 0
            for band, (lo, hi) in enumerate([(0, E1), (E1, E2), (E2, B)]):
                mb = self.m[band]
                for c in range(NC):
                    norms = np.maximum(np.sqrt(np.sum(power(self.fg[c, :mb, lo:hi]), axis=1)), 1e-8)
                    top = norms.max()
                    p = (norms + 0.1 * top) * 0.99 / (norms.sum() + mb * 0.1 * top)
                    if ratio[c] <= 0.105:
                        p = np.minimum(p, 1.0 / mb)
                    self.prop_new[band][:, c] = p
        for c in range(NC):
            if self.adapted[c]:
                for band in range(3):
                    self.prop[band][:, c] = self.prop_new[band][:, c]

        # Gradient on the block schedule, against the spectrum one hop older than the block's;
        # a clipped hop adapts too (its clipped samples left its error).
        for j in self.schedule(q):
            xo = np.conj(self.ring[(j + 1 + self.ring_pos) % (m1 + 1)])
            run = self.run(j)
            for c in range(NC):
                step = np.zeros(B)
                step[:E1] = self.prop[0][j, c]
                if run >= 1:
                    step[E1:E2] = self.prop[1][j, c]
                if run >= 2:
                    step[E2:] = self.prop[2][j, c]
                self.bg[c, j] += step * xo * self.err_spec_w[c]

        # Constraint: block 0 always, block r in rotation.
        r = 1 + self.step_count % (self.mx - 1)
        for c in range(NC):
            self.constrain(c, 0)
        if r <= 5 or (r + q) % 2 == 1:
            for c in range(NC):
                self.constrain(c, r)
                if r >= m2:
                    self.bg[c, r, E1:] = 0
                elif r >= m3:
                    self.bg[c, r, E2:] = 0

        # Background output with the same tail, then the decision.
        y_b = np.zeros((NC, F))
        for c in range(NC):
            y = tails[c] + sum(self.x(j) * self.bg[c, j] for j in range(P0))
            y_b[c] = inv(y)[F:]
        bg_err = d - y_b
        see_mic = np.sum(bg_err ** 2, axis=1)
        see = see_mic.sum()
        dbf = np.sum((y_f - y_b) ** 2) + 640.0 * NC
        diff = sff - see
        self.davg1 = 0.6 * self.davg1 + 0.4 * diff
        self.davg2 = 0.85 * self.davg2 + 0.15 * diff
        self.dvar1 = 0.36 * self.dvar1 + 0.16 * sff * dbf
        self.dvar2 = 0.7225 * self.dvar2 + 0.0225 * sff * dbf
        adapt_err, adapt_echo = bg_err, y_b
        if (diff * abs(diff) > sff * dbf or self.davg1 * abs(self.davg1) > self.dvar1
                or self.davg2 * abs(self.davg2) > self.dvar2):
            self.fg_updated = 1
            self.davg1 = self.davg2 = self.dvar1 = self.dvar2 = 0.0
            self.fg = self.bg.copy()
        else:
            self.fg_updated = 0
            if (-diff * abs(diff) > 4 * sff * dbf or -self.davg1 * abs(self.davg1) > 4 * self.dvar1
                    or -self.davg2 * abs(self.davg2) > 4 * self.dvar2):
                self.bg = self.fg.copy()
                adapt_err, adapt_echo = fg_err, y_f
                self.davg1 = self.davg2 = self.dvar1 = self.dvar2 = 0.0
        adapt_err = np.where(np.abs(mic) >= 32000.0, 0.0, adapt_err)

        # Output: the better filter per microphone, de-emphasised.
        out_err = np.zeros((NC, F))
        out_echo = np.zeros((NC, F))
        for c in range(NC):
            tie = abs(sff_mic[c] - see_mic[c]) <= 1e-4 * (sff_mic[c] + see_mic[c])
            use_fg = (c_sff[c] < c_see[c]) if tie else (sff_mic[c] < see_mic[c])
            e, y = (fg_err[c], y_f[c]) if use_fg else (bg_err[c], y_b[c])
            out_err[c], zf = lfilter([1.0], [1.0, -PREEMPH], e, zi=[PREEMPH * self.out_mem[c]])
            self.out_mem[c] = out_err[c, -1]
            out_echo[c], zf = lfilter([1.0], [1.0, -PREEMPH], y, zi=[PREEMPH * self.echo_mem[c]])
            self.echo_mem[c] = out_echo[c, -1]

        # Statistics for the next hop.
        sey = np.sum(adapt_err * adapt_echo, axis=1)
        syy = np.sum(adapt_echo ** 2, axis=1)
        sdd = np.sum(d ** 2, axis=1)
        zeros = np.zeros((NC, F))
        err_spec = np.array([fwd(row) for row in np.hstack([zeros, adapt_err])])
        echo_spec = np.array([fwd(row) for row in np.hstack([zeros, adapt_echo])])
        err_power = power(err_spec)
        echo_power = power(echo_spec)
        if self.step_count == 1:
            self.far_power = 1.0 + self.ref_power
        self.far_power = self.far_power + 1.0 + self.power_rate * (self.ref_power - self.far_power)
        for a in (err_power, echo_power, self.err_power_avg, self.echo_power_avg):
            a[:, HALF_BIN] = 0
        d_e = err_power - self.err_power_avg
        d_y = echo_power - self.echo_power_avg
        self.err_power_avg += F / 16000.0 * d_e
        self.echo_power_avg += F / 16000.0 * d_y
        pey_hop = 1.0 + np.sum(d_e * d_y, axis=1)
        pyy_hop = 1.0 + np.sum(d_y * d_y, axis=1)
        reg = self.far_power + 10.0 * N * N
        rer = np.zeros(NC)
        for c in range(NC):
            self.screwed_up[c] = self.screwed_up[c] + 1 if sff_mic[c] > 10000.0 * N + sdd[c] else 0
            if self.screwed_up[c] >= 50:
                raise RuntimeError("the scene diverged; the model does not follow a reset")
            s_ee = max(see_mic[c], 100.0 * N)
            a = min(2 * F / 16000.0 * syy[c], 0.5 * F / 16000.0 * s_ee) / s_ee
            self.pey[c] = a * pey_hop[c] + (1 - a) * self.pey[c]
            self.pyy[c] = max(a * pyy_hop[c] + (1 - a) * self.pyy[c], 1.0)
            self.pey[c] = min(max(self.pey[c], MIN_LEAK * self.pyy[c]), self.pyy[c])
            self.leak[c] = self.pey[c] / self.pyy[c]
            res = 0.00012207 * sxx_in + 1.5 * self.leak[c] * syy[c]
            low = sey[c] ** 2 / (syy[c] + 64.0)
            res = s_ee if low > s_ee else max(res, low)
            rer[c] = min(res, 0.5 * s_ee) / s_ee
            if not self.adapted[c] and self.sum_adapt[c] > self.mx and self.leak[c] * syy[c] > 0.03 * syy[c]:
                self.adapted[c] = 1
        weight = np.zeros((NC, B))
        if self.adapted.any():
            for c in range(NC):
                e = err_power[c] + 1e-10
                rr = self.leak[c] * echo_power[c]
                big = rr > 0.5 * e
                rr = np.where(big, 0.5 * e, rr)
                e = np.where(big, e, np.maximum(e, 1e-5))
                weight[c] = (0.7 * rr + 0.3 * rer[c] * e) / (e * reg)
        for c in range(NC):
            if not self.adapted[c]:
                if sxx_in > 1000.0 * N:
                    weight[c] = 0.25 / reg
                    self.sum_adapt[c] += 0.25
                else:
                    weight[c] = 0.0
        weight[:, B - 3:] = 0.0
        mag = np.sqrt(err_power + 1e-10)
        self.err_mag_avg = 0.9 * self.err_mag_avg + 0.1 * mag
        limit = 2.0 * self.err_mag_avg
        err_spec = np.where(mag > limit, err_spec * limit / mag, err_spec)
        self.err_spec_w = err_spec * weight

        # The curve's bends and even term, on strong hops with no clipped microphone while the filter is not lost.
        if sxx_in > 1000.0 * N and not np.any(np.abs(mic) >= 32000.0) and self.leak[0] < 0.5:
            self.drive_num = 0.95 * self.drive_num + drive_num
            self.drive_den = 0.95 * self.drive_den + drive_den
            self.long_num = 0.99 * self.long_num + drive_num
            self.long_den = 0.99 * self.long_den + drive_den
            self.long_err = 0.99 * self.long_err + drive_err
            self.hops = min(self.hops + 1, 20)
            fit = fit_terms(self.v, self.c, self.long_num, self.long_den)
            explained = np.dot(self.long_num, fit) / self.long_err if self.long_err > 0 else 0.0
            if not self.bent:
                engage = explained >= 0.04 and self.hops >= 20 and self.level > 0
                if abs(explained - 0.04) < 1e-4 and self.c_bent is not None:
                    engage = self.c_bent
                if engage:
                    self.bent = True
                    self.v[:] = min(1.0 / self.level, MAX_V)
                    self.drive_num, self.drive_den = np.zeros(TERMS), np.zeros(len(CROSS))
            else:
                step = fit_terms(self.v, self.c, self.drive_num, self.drive_den)
                self.v = np.clip(self.v + 0.05 * SLOPE_SCALE * step[:2], 0.0, MAX_V)
                self.c = float(np.clip(self.c + 0.05 * step[2], -MAX_EVEN, MAX_EVEN))
                if self.v.max() * self.level < 0.05 and abs(self.c) < 0.03 and explained < 0.01:
                    self.bent = False
                    self.v = np.zeros(2)
                    self.c = 0.0
        return out_err, out_echo, self.leak.copy()


def check(exe, level, hops, gain=1.0, clip=0.0, one_sided=0, even=0.0):
    r = read_dump(exe, f"aec{level}.bin", level, hops, gain, clip, one_sided, even)
    lvl, n_hops, filter_len = r.take("<i4", 3)
    samples = n_hops * F
    ref = r.take("<f4", samples).astype(float)
    mics = r.take("<f4", NC * samples).astype(float).reshape(NC, samples)
    per_hop = 2 * NC * F + 3 * NC + 3
    model = Model(lvl)
    failures = []
    fg_updates = 0
    for h in range(n_hops):
        hop = r.take("<f4", per_hop).astype(float)
        flags = r.take("<i4", 2 + NC)
        c_err = hop[:NC * F].reshape(NC, F)
        c_echo = hop[NC * F:2 * NC * F].reshape(NC, F)
        c_leak, c_sff, c_see = hop[2 * NC * F:-3].reshape(3, NC)
        c_v, c_c = hop[-3:-1], hop[-1]
        model.c_bent = bool(flags[-1])
        model.reference(ref[h * F:(h + 1) * F])
        err, echo, leak = model.step(mics[:, h * F:(h + 1) * F], c_sff, c_see)
        scale = max(np.abs(mics[:, h * F:(h + 1) * F]).max(), 1.0)
        worst = max(np.abs(c_err - err).max(), np.abs(c_echo - echo).max()) / scale
        fg_updates += model.fg_updated
        if (worst > 5e-4 or np.abs(c_leak - leak).max() > 1e-4 or flags[0] != model.fg_updated
                or np.any(flags[1:-1] != model.adapted) or flags[-1] != model.bent
                or np.any(np.abs(c_v - model.v) > 2e-3 * model.v + 1e-12)
                or abs(c_c - model.c) > 2e-3 * abs(model.c) + 1e-6):
            failures.append(f"level {lvl} hop {h}: output error {worst:.2e} of the input peak, leak "
                            f"{c_leak} vs {leak}, foreground update {flags[0]} vs {model.fg_updated}, "
                            f"adapted {flags[1:-1]} vs {model.adapted}, curve engaged {flags[-1]} vs {model.bent}, "
                            f"bends {c_v} vs {model.v}, even term {c_c} vs {model.c}")
            return failures
    count = NC * filter_len
    for name, ours in (("foreground", model.fg), ("background", model.bg)):
        theirs = r.take("<f4", count).astype(float).reshape(NC, -1)
        mine = packed(ours).reshape(NC, -1)
        rel = np.linalg.norm(theirs - mine) / max(np.linalg.norm(mine), 1e-30)
        if rel > 1e-3:
            failures.append(f"level {lvl}: final {name} filter differs by {rel:.2e} (relative)")
    # The scene must reach the phases the comparison is meant to cover.
    if not model.adapted.all() or fg_updates < 5:
        failures.append(f"level {lvl}: scene too short (adapted {model.adapted}, "
                        f"{fg_updates} foreground updates)")
    if clip > 0 and (not model.bent or model.v[0] * model.level < 0.5):
        failures.append(f"level {lvl}: the saturating loudspeaker's curve never bent the reference")
    if clip > 0 and not one_sided and model.v[1] * model.level < 0.5:
        failures.append(f"level {lvl}: the saturating loudspeaker's curve never bent the negative half")
    if even > 0 and (not model.bent or model.c < 0.2):
        failures.append(f"level {lvl}: the even-order loudspeaker's curve never took its even term ({model.c})")
    return failures


def main():
    exe = sys.argv[1]
    failures = []
    for level, hops in ((5, 360), (2, 220), (1, 220)):
        failures += check(exe, level, hops)
    # Microphones clipped at the 16-bit limits on the loud hops.
    failures += check(exe, 5, 360, 2.5)
    # A loudspeaker soft-clipped at 0.8 of its reference's rms: the drive curve bends.
    failures += check(exe, 5, 500, 1.0, 0.8)
    # The same clipped on the positive half only: the negative half's bend is held at 0 at times.
    failures += check(exe, 5, 500, 1.0, 0.8, 1)
    # A loudspeaker that adds an even term: one half expands, the other compresses.
    failures += check(exe, 5, 500, 1.0, 0.0, 0, 2.0)
    for f in failures:
        print(f)
    print("ref_aec_model:", "FAILED" if failures else "ok")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
