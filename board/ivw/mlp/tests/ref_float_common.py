"""What the float scorers' numpy references share: failure collection, the driver call, the score
conversion, log-softmax, and the convolution, pooling and shuffle of a channel-major map (C, H, W)
written from their formulas (no column padding: time context comes from the scorers' caches)."""
import subprocess
import sys

import numpy as np

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)


def run(driver, *args):
    p = subprocess.run([driver] + [str(a) for a in args], capture_output=True, text=True)
    expect(p.returncode == 0 and "Sanitizer" not in p.stderr,
           "driver %s: %d %s" % (args[0], p.returncode, p.stderr[-400:]))
    return p.stdout


def parse_scores(out):
    """start results, frames pushed before each score frame, and the score frames."""
    starts = [int(l.split()[1]) for l in out.splitlines() if l.startswith("start")]
    rows = [[int(v) for v in l.split()[1:]] for l in out.splitlines() if l.startswith("s ")]
    return starts, [r[0] for r in rows], np.array([r[1:] for r in rows], np.int64).reshape(len(rows), -1 if rows else 0)


def to_score(v):
    return np.clip(np.trunc(v * 256), -32768, 32767).astype(np.int64)


def log_softmax(x):
    m = x.max()
    return x - (m + np.log(np.exp(x - m).sum()))


def within1(a, b, what):
    ok = a.shape == b.shape and np.max(np.abs(a - b), initial=0) <= 1
    expect(ok, "%s: %s" % (what, "shape %s / %s" % (a.shape, b.shape) if a.shape != b.shape else
                           "max diff %d" % np.max(np.abs(a - b))))


def conv(x, w, b, kh, kw, ph, sh, sw, kind="full", g=1):
    C, H, Wd = x.shape
    xp = np.zeros((C, H + 2 * ph, Wd))
    xp[:, ph:ph + H] = x
    Ho, Wo = (H + 2 * ph - kh) // sh + 1, (Wd - kw) // sw + 1
    n = w.shape[0]
    out = np.zeros((n, Ho, Wo))
    w = w.astype(np.float64)
    for oy in range(Ho):
        for ox in range(Wo):
            patch = xp[:, oy * sh:oy * sh + kh, ox * sw:ox * sw + kw].ravel()
            if kind == "full":
                out[:, oy, ox] = w @ patch
            else:  # output n reads its own slice of the patch: per channel, or its group's inputs
                per = w.shape[1]
                for o in range(n):
                    start = per * o if kind == "dw" else per * (o // (n // g))
                    out[o, oy, ox] = w[o] @ patch[start:start + per]
    return out + b[:, None, None]


def pool(x, kh, kw, sh, sw):
    C, H, Wd = x.shape
    Hp, Wp = (H + sh - 1) // sh, (Wd + sw - 1) // sw
    return np.stack([np.stack([x[:, i * sh:min(H, i * sh + kh), j * sw:min(Wd, j * sw + kw)].reshape(C, -1).max(axis=1)
                               for j in range(Wp)], axis=1) for i in range(Hp)], axis=1)


def shuffle(x, table):
    out = np.empty_like(x)
    out[table] = x
    return out


def finish():
    for fl in failures:
        print("FAIL:", fl)
    print("%d failures" % len(failures))
    sys.exit(1 if failures else 0)
