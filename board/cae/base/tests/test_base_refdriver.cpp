// Runs the engine foundations on inputs written by the numpy reference scripts
// (ref_base_*.py) and writes the results back as raw little-endian float32 files.
//   test_base_refdriver fft <dir> <nfft>...   real and complex transforms
//   test_base_refdriver stft <dir> <samples>  512/1024-point analysis and synthesis
//   test_base_refdriver vad <dir> <frames>    OM-LSA flags of 257-bin spectra
//   test_base_refdriver math <dir>            table functions and kernels
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "MC_STFT.h"
#include "VadByOmlsa.h"
#include "ivFFT.h"
#include "ivMath.h"

namespace {

// Command-line driver that feeds files from one directory through the transforms, the short-time
// analysis and synthesis, the speech detector and the math routines, and writes the results beside
// them for an outside comparison. main picks one mode; each Run function loads its inputs by fixed
// names, calls the engine and saves raw floats without headers, so both sides must agree on counts
// and layouts. Nothing is judged here: exit status 0 only means that the run finished. The loader
// below ends the process with status 2 on a missing or short file, so callers may use its result
// unchecked.
std::vector<float> Load(const std::string &path, size_t count) {
    std::vector<float> v(count);
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr || fread(v.data(), sizeof(float), count, f) != count) {
        fprintf(stderr, "cannot read %zu floats from %s\n", count, path.c_str());
        exit(2);
    }
    fclose(f);
    return v;
}

// The count is in floats, not bytes, and the file carries no length or shape, so the reader must
// know both. Failure to open or write ends the process with status 2, as in Load.
void Save(const std::string &path, const float *data, size_t count) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(data, sizeof(float), count, f) != count) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(2);
    }
    fclose(f);
}

typedef ivfft_fft_cpx_float32_t cpx;

// Each argument is one transform length, and the file names carry it, so several sizes can share a
// directory. The three forward layouts start from the same signal, which lets their outputs be
// compared with each other as well as with the reference.
int RunFft(const std::string &dir, int argc, char **argv) {
    for (int a = 0; a < argc; ++a) {
        const int nfft = atoi(argv[a]);
        const int half = nfft / 2;
        const std::string n = std::to_string(nfft);
        ivfft_fft_r2c_state_float32_t *plan = ivfft_fft_alloc_r2c_float32(nfft);
        // Stops at the first length for which no plan is returned, with status 1 to set it apart
        // from the file errors; files of earlier lengths stay written.
        if (plan == nullptr) return 1;
        std::vector<float> x = Load(dir + "/fft_in_" + n + ".f32", nfft);
        std::vector<cpx> il(half + 1);
        ivfft_fft_r2c_1d_float32_neon(il.data(), x.data(), plan);
        // The complex array is written as plain floats with real and imaginary parts alternating:
        // 512 points give 257 bins and 514 floats.
        Save(dir + "/fft_il_" + n + ".f32", &il[0].r, 2 * (half + 1));
        std::vector<float> rr(2 * (half + 1));
        // Same spectrum in planar form: all half + 1 real parts first, then the imaginary ones, in
        // one buffer.
        ivfft_fft_r2c_1d_rrriii_float32_neon(rr.data(), rr.data() + half + 1, x.data(), plan);
        Save(dir + "/fft_rr_" + n + ".f32", rr.data(), rr.size());
        // This layout takes nfft + 4 floats, two more than the other two; for 512 points that is
        // 516. The inverse below reads an input of the same size.
        std::vector<float> blk(nfft + 4);
        ivfft_fft_r2c_1d_rirrrriiiiri_float32_neon(blk.data(), x.data(), plan);
        Save(dir + "/fft_blk_" + n + ".f32", blk.data(), blk.size());

        // inverses of a spectrum that is not Hermitian at DC and Nyquist
        std::vector<float> spec = Load(dir + "/fft_spec_" + n + ".f32", 2 * (half + 1));
        std::vector<float> y(nfft);
        ivfft_fft_c2r_1d_float32_neon(y.data(), reinterpret_cast<const cpx *>(spec.data()), plan);
        Save(dir + "/inv_il_" + n + ".f32", y.data(), nfft);
        std::vector<float> re(half + 1), im(half + 1);
        // Splits the interleaved spectrum into two arrays, so that both inverse routines start
        // from identical values.
        for (int k = 0; k <= half; ++k) {
            re[k] = spec[2 * k];
            im[k] = spec[2 * k + 1];
        }
        ivfft_fft_c2r_1d_rrriii_float32_neon(y.data(), re.data(), im.data(), plan);
        Save(dir + "/inv_rr_" + n + ".f32", y.data(), nfft);
        std::vector<float> blkIn = Load(dir + "/inv_blk_in_" + n + ".f32", nfft + 4);
        ivfft_fft_c2r_1d_rirrrriiiiri_float32_neon(y.data(), blkIn.data(), plan);
        Save(dir + "/inv_blk_" + n + ".f32", y.data(), nfft);

        // complex transforms of half points through the plan's tables
        ivfft_fft_state_float32_t st = {half, plan->factors, plan->stage_twiddles, plan->scratch + half};
        std::vector<float> z = Load(dir + "/c2c_in_" + n + ".f32", 2 * half);
        std::vector<cpx> out(half);
        ivfft_fft_c2c_1d_float32_neon(out.data(), reinterpret_cast<const cpx *>(z.data()), &st, 0);
        Save(dir + "/c2c_fwd_" + n + ".f32", &out[0].r, 2 * half);
        // The last argument selects the direction: 0 forward, 1 inverse.
        ivfft_fft_c2c_1d_float32_neon(out.data(), reinterpret_cast<const cpx *>(z.data()), &st, 1);
        Save(dir + "/c2c_inv_" + n + ".f32", &out[0].r, 2 * half);
        // The _c routine repeats the forward transform on the same input and state, so its file
        // can be set against the first one.
        ivfft_fft_c2c_1d_float32_c(out.data(), reinterpret_cast<const cpx *>(z.data()), &st, 0);
        Save(dir + "/c2c_cfwd_" + n + ".f32", &out[0].r, 2 * half);
        ivfft_fft_destroy_r2c_float32(plan);
    }
    return 0;
}

// Six channels of T samples, channel-major. Per 256-sample hop the 512-point
// windows slide and are analysed, and the spectra are synthesised again
// through slot c of each channel; the same at 1024 points per 512 samples.
int RunStft(const std::string &dir, int samples) {
    constexpr int kChan = 6, N = 512, H = 256;
    MC_STFT stft;
    stft.Initialization(N, H, kChan, 2, 3);
    // The windows are saved from the object's own buffers, so this has to come after
    // Initialization and before Uninitialization. The second has 1024 values.
    Save(dir + "/stft_win.f32", stft.pWin, N);
    Save(dir + "/stft_win2.f32", stft.pWin2, 2 * N);
    std::vector<float> x = Load(dir + "/stft_x.f32", (size_t)kChan * samples);

    // The sliding windows start at zero, so the first analysis sees 256 zeros followed by the
    // first 256 samples.
    std::vector<float> rows((size_t)kChan * N, 0.0f), re(kChan * 257), im(kChan * 257), hop(kChan * H), specs,
        outs((size_t)kChan * samples, 0.0f);
    // Only whole hops are processed: 1000 samples give 3 hops, and the last 232 output samples of
    // each channel stay zero.
    const int hops = samples / H;
    for (int t = 0; t < hops; ++t) {
        for (int c = 0; c < kChan; ++c) {
            // Drops the oldest hop of this channel and appends the newest at the end, so a window
            // holds its samples in time order.
            float *row = &rows[(size_t)c * N];
            memmove(row, row + H, sizeof(float) * (N - H));
            memcpy(row + N - H, &x[(size_t)c * samples + (size_t)t * H], sizeof(float) * H);
        }
        stft.Update_Input_data(rows.data(), re.data(), im.data(), kChan);
        // For each hop the file holds the real parts of all six channels, then their imaginary
        // parts: 2 * 6 * 257 = 3084 floats.
        specs.insert(specs.end(), re.begin(), re.end());
        specs.insert(specs.end(), im.begin(), im.end());
        // Synthesis returns one hop per channel, which is copied to the same hop position in outs.
        // The spectra were stored before this call, so the saved copy is the plain analysis
        // result.
        stft.Update_Output_data(re.data(), im.data(), kChan, 0, hop.data());
        for (int c = 0; c < kChan; ++c)
            memcpy(&outs[(size_t)c * samples + (size_t)t * H], &hop[(size_t)c * H], sizeof(float) * H);
    }
    Save(dir + "/stft_spec.f32", specs.data(), specs.size());
    Save(dir + "/stft_out.f32", outs.data(), outs.size());

    // 1024 points give 513 bins, and each hop advances 512 samples. The pass starts again at the
    // beginning of x with fresh zeroed windows but keeps the same stft object.
    constexpr int N2 = 2 * N, H2 = 2 * H, B2 = N + 1;
    std::vector<float> rows2((size_t)kChan * N2, 0.0f), re2(kChan * B2), im2(kChan * B2), hop2(kChan * H2), specs2,
        outs2((size_t)kChan * samples, 0.0f);
    for (int t = 0; t < samples / H2; ++t) {
        for (int c = 0; c < kChan; ++c) {
            float *row = &rows2[(size_t)c * N2];
            memmove(row, row + H2, sizeof(float) * (N2 - H2));
            memcpy(row + N2 - H2, &x[(size_t)c * samples + (size_t)t * H2], sizeof(float) * H2);
        }
        stft.Update_Input_data_1024(rows2.data(), re2.data(), im2.data(), kChan);
        specs2.insert(specs2.end(), re2.begin(), re2.end());
        specs2.insert(specs2.end(), im2.begin(), im2.end());
        // slots 6.. keep the 1024-point states apart from anything else
        stft.Update_Output_data_1024(re2.data(), im2.data(), kChan, kChan, hop2.data());
        for (int c = 0; c < kChan; ++c)
            memcpy(&outs2[(size_t)c * samples + (size_t)t * H2], &hop2[(size_t)c * H2], sizeof(float) * H2);
    }
    Save(dir + "/stft_spec2.f32", specs2.data(), specs2.size());
    Save(dir + "/stft_out2.f32", outs2.data(), outs2.size());
    stft.Uninitialization();
    return 0;
}

// One detector runs over all frames in order, because the OM-LSA noise estimate builds on earlier
// frames. Its results are copied out after each update and saved at the end.
int RunVad(const std::string &dir, int frames) {
    constexpr int kBins = 257;
    std::vector<float> re = Load(dir + "/vad_re.f32", (size_t)frames * kBins);
    std::vector<float> im = Load(dir + "/vad_im.f32", (size_t)frames * kBins);
    VadByOmlsa vad;
    // A length of 512 matches the 257 bins per frame, 512 / 2 + 1.
    vad.Initialization(512);
    std::vector<float> flags, ratio, gain, noise;
    for (int t = 0; t < frames; ++t) {
        vad.UpdataVad(&re[(size_t)t * kBins], &im[(size_t)t * kBins]);
        flags.insert(flags.end(), vad.pSpeechFlag, vad.pSpeechFlag + kBins);
        // One value per frame, whereas flags, gain and noise each grow by 257.
        ratio.push_back(vad.fSpeechRatio);
        // The gain buffer has kHalfWin entries ahead of the first bin, so the copy starts behind
        // them.
        gain.insert(gain.end(), vad.pGainConv + VadByOmlsa::kHalfWin, vad.pGainConv + VadByOmlsa::kHalfWin + kBins);
        noise.insert(noise.end(), vad.pNoisePsd, vad.pNoisePsd + kBins);
    }
    Save(dir + "/vad_flags.f32", flags.data(), flags.size());
    Save(dir + "/vad_ratio.f32", ratio.data(), ratio.size());
    Save(dir + "/vad_gain.f32", gain.data(), gain.size());
    Save(dir + "/vad_noise.f32", noise.data(), noise.size());
    vad.Uninitialization();
    return 0;
}

// Every table function runs over the same grid, one output file per function. The out buffer is
// reused, so each result must be saved before the next loop overwrites it.
int RunMath(const std::string &dir) {
    constexpr int kGrid = 4096;
    std::vector<float> x = Load(dir + "/math_x.f32", kGrid);  // positive magnitudes
    std::vector<float> y = Load(dir + "/math_y.f32", kGrid);  // signed values
    std::vector<float> out(kGrid);
    // Captures out by reference and therefore writes whatever the last loop left there.
    auto save = [&](const char *name) { Save(dir + "/" + name, out.data(), out.size()); };
    for (int i = 0; i < kGrid; ++i) out[i] = UrvoSqrt(x[i]);
    save("math_sqrt.f32");
    for (int i = 0; i < kGrid; ++i) out[i] = Urvoln(x[i]);
    save("math_ln.f32");
    // The cast cuts towards zero: -2.5 becomes -2560, and 0.0015 becomes 1 rather than 1.536.
    for (int i = 0; i < kGrid; ++i) out[i] = iv_math_exp_Q10((int32_t)(y[i] * 1024.0f));
    save("math_exp.f32");
    // The added 1 keeps a tiny x from giving a zero argument: x = 1 becomes 65537. Going through
    // 64 bits makes the wrap well defined: x = 65536 gives 2^32 + 1, which is cut to 1.
    for (int i = 0; i < kGrid; ++i)
        out[i] = iv_math_ln((uint32_t)((uint64_t)(x[i] * 65536.0f) + 1u), 16);  // wraps as the reference does
    save("math_fixln.f32");
    // Stepping by 7 modulo 4096 uses each value exactly once as the second operand, since 7 is
    // odd; i = 1000 pairs with 2904. The atan2 loop does the same with 13 * i + 5. The reference
    // must use the same pairing.
    for (int i = 0; i < kGrid; ++i) out[i] = iv_math_LAdd(y[i], y[(i * 7) % kGrid]);
    save("math_ladd.f32");
    for (int i = 0; i < kGrid; ++i) out[i] = iv_cos(y[i]);
    save("math_cos.f32");
    for (int i = 0; i < kGrid; ++i) out[i] = atan2LUT(y[i], y[(i * 13 + 5) % kGrid]);
    save("math_atan2.f32");
    // The 4096 indices from 0 to 4095 fit into int16_t.
    for (int i = 0; i < kGrid; ++i) out[i] = iv_sin_index((int16_t)i);
    save("math_sin_index.f32");

    // convolutions of a 37-point signal with 7-, 3- and 1-point kernels
    std::vector<float> a = Load(dir + "/conv_a.f32", 37), b = Load(dir + "/conv_b.f32", 7);
    std::vector<float> conv;
    // The shorter kernels are the first 3 and the first 1 values of b. The results of 43, 39 and
    // 37 values are joined in that order into one file of 119.
    for (uint32_t nb : {7u, 3u, 1u}) {
        std::vector<float> o(37 + nb - 1);
        iv_fast_conv_f32(a.data(), 37, b.data(), nb, o.data());
        conv.insert(conv.end(), o.begin(), o.end());
    }
    Save(dir + "/conv_out.f32", conv.data(), conv.size());
    std::vector<float> w(7);
    // An argument of 3 gives 2*3 + 1 = 7 weights, hence the size of w.
    whanning_init(w.data(), 3);
    Save(dir + "/hann_out.f32", w.data(), w.size());

    // a 6x6 complex matrix (column-major) and four interleaved ones (row-major)
    constexpr int n = 6;
    std::vector<float> mr = Load(dir + "/mat_re.f32", n * n), mi = Load(dir + "/mat_im.f32", n * n);
    std::vector<float> orr(n * n), oi(n * n);
    // A singular matrix leaves the outputs as they are, so the zeros set by the vectors would be
    // saved.
    iv_mat_inv(mr.data(), mi.data(), orr.data(), oi.data(), n);
    Save(dir + "/mat_inv_re.f32", orr.data(), orr.size());
    Save(dir + "/mat_inv_im.f32", oi.data(), oi.size());
    // Four 6x6 matrices take 4 * 36 = 144 floats for each of the real and imaginary parts.
    std::vector<float> qr = Load(dir + "/mat4_re.f32", 4 * n * n), qi = Load(dir + "/mat4_im.f32", 4 * n * n);
    std::vector<float> q4r(4 * n * n), q4i(4 * n * n);
    iv_mat_inv_neon4(qr.data(), qi.data(), q4r.data(), q4i.data(), n);
    Save(dir + "/mat4_inv_re.f32", q4r.data(), q4r.size());
    Save(dir + "/mat4_inv_im.f32", q4i.data(), q4i.size());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s fft|stft|vad|math <dir> [args]\n", argv[0]);
        return 2;
    }
    const std::string mode = argv[1], dir = argv[2];
    // The arguments after the directory are handed on as transform lengths; with none given, the
    // loop does not run and the status is 0.
    if (mode == "fft") return RunFft(dir, argc - 3, argv + 3);
    // Without the count, stft and vad match no branch and end in the message below with status 2.
    if (mode == "stft" && argc > 3) return RunStft(dir, atoi(argv[3]));
    if (mode == "vad" && argc > 3) return RunVad(dir, atoi(argv[3]));
    if (mode == "math") return RunMath(dir);
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
}
