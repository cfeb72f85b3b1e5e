"""The FFT layer against numpy.fft: real forward transforms in the interleaved,
"rrriii" and "rirrrriiiiri" layouts (unscaled), their inverses (1/N), and the
complex transforms of every half length, for every size the engine uses."""
import sys

import numpy as np

from ref_base_common import Check, load, run_driver, save, temp_folder

SIZES = [8, 16, 32, 64, 128, 256, 512, 1024, 2048]


def blocked(spec, nfft):
    """The "rirrrriiiiri" layout of bins 0..half."""
    half = nfft // 2
    out = np.zeros(nfft + 4)
    out[0], out[1] = spec[0].real, spec[0].imag
    for run, first in ((0, 1), (1, half // 2)):
        base = 2 + run * half
        for g in range(half // 8):
            bins = spec[first + 4 * g: first + 4 * g + 4]
            out[base + 8 * g: base + 8 * g + 4] = bins.real
            out[base + 8 * g + 4: base + 8 * g + 8] = bins.imag
    out[nfft + 2], out[nfft + 3] = spec[half].real, spec[half].imag
    return out


def main(driver):
    rng = np.random.default_rng(1234)
    check = Check()
    with temp_folder() as d:
        for n in SIZES:
            half = n // 2
            x = rng.standard_normal(n).astype(np.float32) * 1000
            save(d, f"fft_in_{n}.f32", x)
            spec = (rng.standard_normal(half + 1) + 1j * rng.standard_normal(half + 1)) * 100
            save(d, f"fft_spec_{n}.f32", np.column_stack([spec.real, spec.imag]).ravel())
            blk = blocked(spec, n)
            # the second copy of bin half/2 differs from the first: it must win
            if n >= 16:
                blk[half - 3] += 55.0
                blk[half + 1] -= 77.0
            save(d, f"inv_blk_in_{n}.f32", blk)
            z = (rng.standard_normal(half) + 1j * rng.standard_normal(half)).astype(np.complex64)
            save(d, f"c2c_in_{n}.f32", np.column_stack([z.real, z.imag]).ravel())
        run_driver(driver, "fft", d, *SIZES)

        for n in SIZES:
            half = n // 2
            x = load(d, f"fft_in_{n}.f32")
            want = np.fft.rfft(x)
            scale = np.sqrt(n) * 1000  # rounding grows with the spectrum's size
            tol = 2e-7 * scale * np.log2(n)
            il = load(d, f"fft_il_{n}.f32").reshape(-1, 2)
            check.close(f"interleaved re {n}", il[:, 0], want.real, tol)
            check.close(f"interleaved im {n}", il[:, 1], want.imag, tol)
            check.true(f"interleaved exact zero Im X0, Im Xhalf {n}", il[0, 1] == 0 and il[half, 1] == 0)
            rr = load(d, f"fft_rr_{n}.f32")
            check.close(f"rrriii re {n}", rr[:half + 1], want.real, tol)
            check.close(f"rrriii im {n}", rr[half + 1:], want.imag, tol)
            if n >= 16:
                check.close(f"rirrrriiiiri {n}", load(d, f"fft_blk_{n}.f32"), blocked(want, n), tol)

            spec = load(d, f"fft_spec_{n}.f32").reshape(-1, 2)
            spec = spec[:, 0] + 1j * spec[:, 1]
            want_t = np.fft.irfft(spec, n)  # ignores Im X0 and Im Xhalf
            itol = 1e-6 * np.log2(n) * 100 / np.sqrt(n)
            check.close(f"inverse interleaved {n}", load(d, f"inv_il_{n}.f32"), want_t, itol)
            check.close(f"inverse rrriii {n}", load(d, f"inv_rr_{n}.f32"), want_t, itol)
            if n >= 16:
                check.close(f"inverse rirrrriiiiri {n}", load(d, f"inv_blk_{n}.f32"), want_t, itol)

            z = load(d, f"c2c_in_{n}.f32").reshape(-1, 2)
            z = z[:, 0] + 1j * z[:, 1]
            ctol = 3e-7 * np.sqrt(half) * max(1, np.log2(half))
            for name, want_c in ((f"c2c_fwd_{n}", np.fft.fft(z)), (f"c2c_cfwd_{n}", np.fft.fft(z)),
                                 (f"c2c_inv_{n}", np.fft.ifft(z))):
                got = load(d, name + ".f32").reshape(-1, 2)
                t = ctol if "inv" not in name else ctol / half
                check.close(name + " re", got[:, 0], want_c.real, t)
                check.close(name + " im", got[:, 1], want_c.imag, t)
    check.finish()


if __name__ == "__main__":
    main(sys.argv[1])
