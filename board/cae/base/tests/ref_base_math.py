"""The DSP math library against numpy over whole ranges: square root, logarithms,
exponential, log-domain addition, cosine, arctangent, the sine table, full
convolution, Hann weights and both complex matrix inversions."""
import sys

import numpy as np

from ref_base_common import Check, load, run_driver, save, temp_folder

GRID = 4096


def main(driver):
    rng = np.random.default_rng(77)
    check = Check()
    with temp_folder() as d:
        x = (10.0 ** rng.uniform(-6, 12, GRID)).astype(np.float32)
        y = rng.uniform(-4.9, 4.9, GRID).astype(np.float32)
        save(d, "math_x.f32", x)
        save(d, "math_y.f32", y)
        a = rng.standard_normal(37).astype(np.float32)
        b = rng.standard_normal(7).astype(np.float32)
        save(d, "conv_a.f32", a)
        save(d, "conv_b.f32", b)
        n = 6
        m = (rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n))) + 3 * np.eye(n)
        save(d, "mat_re.f32", m.real.T.ravel())  # element (i, j) at j*n + i
        save(d, "mat_im.f32", m.imag.T.ravel())
        m4 = (rng.standard_normal((4, n, n)) + 1j * rng.standard_normal((4, n, n))) + 3 * np.eye(n)
        save(d, "mat4_re.f32", np.transpose(m4.real, (1, 2, 0)).ravel())  # 4*(i*n+j)+l
        save(d, "mat4_im.f32", np.transpose(m4.imag, (1, 2, 0)).ravel())
        run_driver(driver, "math", d)

        x64, y64 = x.astype(np.float64), y.astype(np.float64)
        check.close("UrvoSqrt", load(d, "math_sqrt.f32"), np.sqrt(x64), 0, 1e-3)
        check.close("Urvoln", load(d, "math_ln.f32"), np.log(x64), 1.5e-3)
        q10 = np.trunc(y * np.float32(1024)).astype(np.int64) / 1024.0
        check.close("iv_math_exp_Q10", load(d, "math_exp.f32"), np.exp(q10), 1e-3, 2e-3)
        fix = (np.trunc(x * np.float32(65536)).astype(np.uint64) + 1) & 0xFFFFFFFF
        check.close("iv_math_ln", load(d, "math_fixln.f32"), np.log((fix | 1) / 65536.0), 3e-3)
        y2 = y64[(np.arange(GRID) * 7) % GRID]
        check.close("iv_math_LAdd", load(d, "math_ladd.f32"), np.logaddexp(y64, y2), 3.2e-2)  # table step of 1/16
        check.close("iv_cos", load(d, "math_cos.f32"), np.cos(y64), 2e-5)
        x2 = y64[(np.arange(GRID) * 13 + 5) % GRID]
        check.close("atan2LUT", load(d, "math_atan2.f32"), np.arctan2(y64, x2), 4e-3)
        check.close("sin table", load(d, "math_sin_index.f32"), np.sin(2 * np.pi * np.arange(GRID) / 4096), 6e-7)

        conv = load(d, "conv_out.f32")
        pos = 0
        for nb in (7, 3, 1):
            want = np.convolve(a.astype(np.float64), b[:nb].astype(np.float64))
            check.close(f"iv_fast_conv_f32 nb={nb}", conv[pos:pos + len(want)], want, 1e-5)
            pos += len(want)
        i = np.arange(1, 8)
        hann = 0.5 * (1 - np.cos(2 * np.pi * i / 8))
        check.close("whanning_init n=3", load(d, "hann_out.f32"), hann / hann.sum(), 1e-7)

        inv = np.linalg.inv(m)
        got = (load(d, "mat_inv_re.f32") + 1j * load(d, "mat_inv_im.f32")).reshape(n, n).T
        check.close("iv_mat_inv re", got.real, inv.real, 1e-5)
        check.close("iv_mat_inv im", got.imag, inv.imag, 1e-5)
        got4 = (load(d, "mat4_inv_re.f32") + 1j * load(d, "mat4_inv_im.f32")).reshape(n, n, 4)
        for lane in range(4):
            inv4 = np.linalg.inv(m4[lane])
            check.close(f"iv_mat_inv_neon4 lane {lane} re", got4[:, :, lane].real, inv4.real, 1e-5)
            check.close(f"iv_mat_inv_neon4 lane {lane} im", got4[:, :, lane].imag, inv4.imag, 1e-5)
    check.finish()


if __name__ == "__main__":
    main(sys.argv[1])
