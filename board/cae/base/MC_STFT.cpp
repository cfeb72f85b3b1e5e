// Multichannel STFT: windowed analysis, overlap-add synthesis in slots, and the
// diagnostic dumps that synthesise spectra back into 16-bit PCM files.
#include "MC_STFT.h"

#include <cmath>
#include <cstring>

#include "fft_kernels.h"
#include "ivAlloc.h"
#include "ivSimd.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr float kPcmMax = 32767.0f;
constexpr float kPcmMin = -32768.0f;

// Square root of a Hann window of length len + 1 without its first point.
void SqrtHannWindow(float *w, int len) {
    // The analysis and synthesis steps each multiply by this window, so together they apply the
    // Hann window itself. Neither end reaches zero: for len 3 the weights are about 0.707, 1 and
    // 0.707.
    for (int i = 0; i < len; ++i) w[i] = (float)std::sqrt(0.5 * (1.0 - std::cos(kTwoPi * (i + 1) / (len + 1))));
}

using ivalloc::Free;
using ivalloc::NewZeroed;

// Takes the pointer by reference and nulls it, because the update methods test their plan pointer
// to see whether there is anything to work with.
void DestroyPlan(ivfft_fft_r2c_state_float32_t *&p) {
    ivfft_fft_destroy_r2c_float32(p);
    p = nullptr;
}

// A failed allocation is only printed; the null is stored as the plan, and every method that uses
// that plan then returns early.
ivfft_fft_r2c_state_float32_t *MakePlan(int n) {
    ivfft_fft_r2c_state_float32_t *p = ivfft_fft_alloc_r2c_float32(n);
    if (p == nullptr) printf("FFT_ASM init error \n");
    return p;
}

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Backslashes become '/', runs of separators become one; the first two
// characters may both stay separators, and two leading backslashes stay as
// they are.
std::string NormalisePart(const std::string &part) {
    std::string out;
    size_t i = 0;
    if (part.size() >= 2 && part[0] == '\\' && part[1] == '\\') {
        out = "\\\\";
        i = 2;
    }
    for (; i < part.size(); ++i) {
        const char c = part[i];
        if (!IsSeparator(c)) {
            out.push_back(c);
            continue;
        }
        // out.size() == i means nothing has been dropped so far. "//srv//a" keeps its first two
        // slashes and becomes "//srv/a", while "a//b" becomes "a/b" because its second slash sits
        // at index 2.
        const bool leadingPair = i < 2 && out.size() == i;
        if (leadingPair || out.empty() || !IsSeparator(out.back())) out.push_back('/');
    }
    return out;
}

}  // namespace

MC_STFT::MC_STFT() : sDumpDir("./") {}

MC_STFT::~MC_STFT() { Uninitialization(); }

// Calling this again starts from nothing: overlap tails are lost and dump files are closed. When
// the sizes are rejected the object stays released with null plans, so later updates do nothing.
void MC_STFT::Initialization(int N, int H, int nChanIn, int nRef, int nOut) {
    (void)nRef;
    Uninitialization();
    if (N < 2 || H <= 0 || H > N || nChanIn < 0) return;  // nothing usable to build
    nChan = nChanIn;
    nOutChan = nOut;
    nFrame = N;
    // The second transform doubles both frame and hop, which keeps the overlap ratio. With N = 512
    // and H = 256 it uses 1024 and 512, giving 257 bins against 513.
    nFrame2 = 2 * N;
    nHop = H;
    nHop2 = 2 * H;
    nOverlap = N - H;
    nOverlap2 = 2 * N - 2 * H;
    nBin = N / 2 + 1;
    nBin2 = N + 1;

    pWin = NewZeroed<float>((size_t)nFrame);
    pWin2 = NewZeroed<float>((size_t)nFrame2);
    SqrtHannWindow(pWin, nFrame);
    SqrtHannWindow(pWin2, nFrame2);
    pOla = NewZeroed<float>((size_t)kOlaRowsPerChan * nChan * nFrame);
    pOla2 = NewZeroed<float>((size_t)kOla2RowsPerChan * nChan * nFrame2);
    pFft = MakePlan(nFrame);
    pFftInv = MakePlan(nFrame);
    pFft2 = MakePlan(nFrame2);
    const size_t spec = (size_t)2 * nChan * nBin;
    pSpecR = NewZeroed<float>(spec);
    pSpecI = NewZeroed<float>(spec);
    pEchoSpecR = NewZeroed<float>(spec);
    pEchoSpecI = NewZeroed<float>(spec);
    // One scratch frame serves both sizes, analysis, synthesis and dumps, so it has the larger
    // length, and calls on one object must not run at the same time.
    pTime = NewZeroed<float>((size_t)nFrame2);
    // Sized for the larger hop so that LogSignal can convert one hop of either transform.
    pPcm = new int16_t[nHop2]();
}

void MC_STFT::Uninitialization() {
    Free(pWin);
    Free(pWin2);
    Free(pOla);
    Free(pOla2);
    DestroyPlan(pFft);
    DestroyPlan(pFftInv);
    DestroyPlan(pFft2);
    Free(pSpecR);
    Free(pSpecI);
    Free(pEchoSpecR);
    Free(pEchoSpecI);
    Free(pTime);
    delete[] pPcm;
    pPcm = nullptr;
    // Overlap state and files go together. A name used again later starts with a silent tail and
    // opens its file anew with "wb", which replaces the earlier contents if the path is the same.
    overlapMap.clear();
    for (auto &entry : fileMap)
        for (FILE *f : entry.second)
            if (f != nullptr) fclose(f);
    fileMap.clear();
}

// Each row of frames must already hold a full nFrame samples, overlap included, since no input
// history is kept here. Channel c writes its nBin values starting at c * nBin.
void MC_STFT::Update_Input_data(const float *frames, float *outR, float *outI, int nch) {
    if (pFft == nullptr) return;
    for (int c = 0; c < nch; ++c) {
        const float *row = frames + (size_t)c * nFrame;
        // the split layout gives the interleaved transform's values bin for bin
        ivfft::ForwardRrriiiWindowed(outR + (size_t)c * nBin, outI + (size_t)c * nBin, row, pWin, pFft, pTime);
    }
}

void MC_STFT::Update_Input_data_1024(const float *frames, float *outR, float *outI, int nch) {
    if (pFft2 == nullptr) return;
    for (int c = 0; c < nch; ++c) {
        const float *row = frames + (size_t)c * nFrame2;
        ivfft::ForwardRrriiiWindowed(outR + (size_t)c * nBin2, outI + (size_t)c * nBin2, row, pWin2, pFft2, pTime);
    }
}

// The first hop samples of a row are final once the current frame has been added, since the next
// call shifts them out. They must therefore be copied on every call.
void MC_STFT::Synthesise(const float *inR, const float *inI, int nch, float *rows, int n, int hop, int nbin,
                         const float *win, ivfft_fft_r2c_state_float32_t *plan, float *out) {
    for (int c = 0; c < nch; ++c) {
        float *row = rows + (size_t)c * n;
        OverlapAdd(row, inR + (size_t)c * nbin, inI + (size_t)c * nbin, n, hop, win, plan);
        memcpy(out + (size_t)c * hop, row, sizeof(float) * (size_t)hop);
    }
}

void MC_STFT::OverlapAdd(float *row, const float *re, const float *im, int n, int hop, const float *win,
                         ivfft_fft_r2c_state_float32_t *plan) {
    // Source and destination overlap, hence memmove. With n = 8 and hop = 2, samples 2 to 7 move
    // to 0 to 5, and 6 and 7 are cleared because the inverse transform adds to the row instead of
    // overwriting it.
    memmove(row, row + hop, sizeof(float) * (size_t)(n - hop));
    memset(row + (n - hop), 0, sizeof(float) * (size_t)hop);
    ivfft::InverseRrriiiAddWindowed(row, re, im, win, plan, pTime);
}

void MC_STFT::Update_Output_data(const float *inR, const float *inI, int nch, int slot, float *out) {
    // A slot is a row index into pOla, and a call takes rows slot to slot + nch - 1. Each stream
    // needs its own rows from call to call, or the tails would mix. A rejected call leaves out
    // untouched.
    if (pFftInv == nullptr || slot < 0 || nch < 0 || slot + nch > kOlaRowsPerChan * nChan) return;
    Synthesise(inR, inI, nch, pOla + (size_t)slot * nFrame, nFrame, nHop, nBin, pWin, pFftInv, out);
}

void MC_STFT::Update_Output_data_1024(const float *inR, const float *inI, int nch, int slot, float *out) {
    if (pFft2 == nullptr || slot < 0 || nch < 0 || slot + nch > kOla2RowsPerChan * nChan) return;
    Synthesise(inR, inI, nch, pOla2 + (size_t)slot * nFrame2, nFrame2, nHop2, nBin2, pWin2, pFft2, out);
}

// Rounds halves away from zero: 2.5 gives 3 and -2.5 gives -3. The limits are tested before the
// cast because converting an out-of-range float to an integer is undefined in C++.
int16_t MC_STFT::FloatToPcm16(float v) {
    if (std::isnan(v)) return 0;
    if (v > 0.0f) {
        const float t = v + 0.5f;
        return t >= kPcmMax ? (int16_t)32767 : (int16_t)(int)t;
    }
    const float t = v - 0.5f;
    return t <= kPcmMin ? (int16_t)-32768 : (int16_t)(int)t;
}

void MC_STFT::ScaledToPcm16Ref(float gain, const float *x, int16_t *out, int n) {
    for (int i = 0; i < n; ++i) out[i] = FloatToPcm16(gain * x[i]);
}

void MC_STFT::ScaledToPcm16(float gain, const float *x, int16_t *out, int n) {
    const float32x4_t g = vdupq_n_f32(gain), half = vdupq_n_f32(0.5f);
    const float32x4_t hi = vdupq_n_f32(kPcmMax), lo = vdupq_n_f32(kPcmMin);
    const uint32x4_t sign = vdupq_n_u32(0x80000000u);
    int i = 0;
    // Only full vectors are handled here; the scalar loop at the end takes the rest. With a width
    // of 4 and n = 10, samples 8 and 9 go there.
    for (; i + ivsimd::kWidth <= n; i += ivsimd::kWidth) {
        const float32x4_t v = vmulq_f32(vld1q_f32(x + i), g);
        // Halves away from zero, then truncated: v plus 0.5 with v's sign (by bits: a NEON float
        // comparison is spelled out lane by lane). A zero gives +-0.5, which truncates to 0 as the
        // scalar -0.5 does; the clamp gives the saturated ends; NaN stays NaN and converts to 0.
        const float32x4_t t = vaddq_f32(v, vbslq_f32(sign, v, half));
#if defined(IV_SIMD_SSE_COMPARE)
        // SSE's own clamp, truncation and narrowing: SIMDe spells NEON's NaN-carrying minimum and
        // maximum and its saturating conversion out in many more. The clamp takes NaN to lo, so NaN
        // lanes are cleared to 0 first by their mask; the values in range narrow alike.
        const __m128 tt = simde_float32x4_to_m128(t);
        const __m128 clamped = _mm_and_ps(_mm_cmpord_ps(tt, tt), _mm_min_ps(_mm_max_ps(tt, simde_float32x4_to_m128(lo)),
                                                                            simde_float32x4_to_m128(hi)));
        const __m128i q = _mm_cvttps_epi32(clamped);
        // Both halves of the packed result are the same, so storing the low eight bytes writes
        // exactly four samples.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + i), _mm_packs_epi32(q, q));
#else
        // vmovn_s32 keeps just the low 16 bits, so the clamp has to come first: 40000 would
        // otherwise turn into -25536.
        vst1_s16(out + i, vmovn_s32(vcvtq_s32_f32(vminq_f32(vmaxq_f32(t, lo), hi))));
#endif
    }
    for (; i < n; ++i) out[i] = FloatToPcm16(gain * x[i]);
}

// Dumps keep their own overlap rows per name, apart from pOla, so logging a spectrum does not
// disturb the synthesis tails. Each call advances the name by one hop, so it should be called once
// per frame.
void MC_STFT::LogSignal(const float *re, const float *im, const char *name, int nch, int n, int hop, int nbin,
                        const float *win, ivfft_fft_r2c_state_float32_t *plan) {
    if (plan == nullptr || name == nullptr || nch <= 0) return;
    const std::string key(name);
    float *state = GetOverlapAddr(key, n, nch);
    std::vector<FILE *> &files = GetOfs(key, nch);
    // A name first used with fewer channels (or the other size) keeps its
    // first state and files: only the channels that fit are dumped.
    int channels = nch;
    if ((size_t)channels > files.size()) channels = (int)files.size();
    // Counts how many rows of the current size fit in the stored state. Two channels first logged
    // at n = 512 hold 1024 floats, so a later call with n = 1024 has room for one channel only.
    const size_t rows = overlapMap[key].size() / (size_t)n;
    if ((size_t)channels > rows) channels = (int)rows;
    for (int c = 0; c < channels; ++c) {
        float *row = state + (size_t)c * n;
        OverlapAdd(row, re + (size_t)c * nbin, im + (size_t)c * nbin, n, hop, win, plan);
        // No gain is applied, so the spectra must already be at 16-bit scale; a signal within plus
        // or minus 1 would be reduced to -1, 0 and 1.
        for (int i = 0; i < hop; ++i) pPcm[i] = FloatToPcm16(row[i]);
        if (files[c] != nullptr) fwrite(pPcm, sizeof(int16_t), (size_t)hop, files[c]);
    }
}

void MC_STFT::LogFrequencySignal(const float *re, const float *im, const char *name, int nch) {
    LogSignal(re, im, name, nch, nFrame, nHop, nBin, pWin, pFft);
}

void MC_STFT::LogFrequencySignal_1024(const float *re, const float *im, const char *name, int nch) {
    LogSignal(re, im, name, nch, nFrame2, nHop2, nBin2, pWin2, pFft2);
}

// Writes raw bytes to the name's channel 0 file, which also ends in "_00.pcm". It needs no plan,
// and a name shared with LogSignal would put both kinds of data in one file.
void MC_STFT::LogBinFile(const void *data, unsigned size, const char *name) {
    if (data == nullptr || name == nullptr) return;
    std::vector<FILE *> &files = GetOfs(name, 1);
    if (!files.empty() && files[0] != nullptr) fwrite(data, 1, size, files[0]);
}

// n and nch count only when the name is new; later calls get the existing buffer whatever they ask
// for. It starts zeroed, so the first frame is added to silence.
float *MC_STFT::GetOverlapAddr(const std::string &name, int n, int nch) {
    auto it = overlapMap.find(name);
    if (it == overlapMap.end()) {
        const size_t count = (n > 0 && nch > 0) ? (size_t)n * (size_t)nch : 0;
        it = overlapMap.emplace(name, std::vector<float>(count, 0.0f)).first;
    }
    return it->second.data();
}

// Leading slashes of the file part are removed so that it is appended to the directory: "./" and
// "/a\b.pcm" give "./a/b.pcm". An empty directory leaves the file part alone.
std::string MC_STFT::JoinDumpPath(const std::string &dir, const std::string &file) {
    std::string d = NormalisePart(dir);
    std::string f = NormalisePart(file);
    while (!f.empty() && f[0] == '/') f.erase(0, 1);
    if (d.empty()) return f;
    if (d.back() != '/') d.push_back('/');
    return d + f;
}

// Files are opened on the first use of a name and stay open until Uninitialization. "mic" with two
// channels gives mic_00.pcm and mic_01.pcm; a later call with more channels opens no others.
std::vector<FILE *> &MC_STFT::GetOfs(const std::string &name, int nch) {
    auto it = fileMap.find(name);
    if (it != fileMap.end()) return it->second;
    std::vector<FILE *> files;
    for (int i = 0; i < nch; ++i) {
        char fileName[kMaxDumpPath + 32];
        snprintf(fileName, sizeof fileName, "%s_%02d.pcm", name.c_str(), i);
        const std::string path = JoinDumpPath(sDumpDir, fileName);
        FILE *f = nullptr;
        if (path.size() > kMaxDumpPath)
            fprintf(stderr, "dump path too long, not written: %s\n", path.c_str());
        else if ((f = fopen(path.c_str(), "wb")) == nullptr)
            fprintf(stderr, "dump file cannot be opened, not written: %s\n", path.c_str());
        // A failed open is stored as null so that index and channel still match. Writers skip it,
        // and it is not retried while the name stays in the map.
        files.push_back(f);
    }
    return fileMap.emplace(name, std::move(files)).first->second;
}
