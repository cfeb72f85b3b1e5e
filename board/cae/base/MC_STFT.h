// Multichannel short-time Fourier transform: windowed 512- and 1024-point
// analysis, windowed overlap-add synthesis in numbered slots, the spectrum
// buffers of the first pipeline half, and the engine's 16-bit spectrum dumps.
#ifndef IV_MC_STFT_H
#define IV_MC_STFT_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ivFFT.h"

class MC_STFT {
public:
    static constexpr int kOlaRowsPerChan = 5;    // 512-point synthesis slots per channel
    static constexpr int kOla2RowsPerChan = 4;   // 1024-point slots per channel
    static constexpr size_t kMaxDumpPath = 260;  // directory plus file name

    MC_STFT();
    ~MC_STFT();
    MC_STFT(const MC_STFT &) = delete;
    MC_STFT &operator=(const MC_STFT &) = delete;

    // The engine passes (512, 256, 6, nRef, 3). Prints "FFT_ASM init error "
    // for a plan that cannot be made and leaves it null.
    void Initialization(int N, int H, int nChan, int nRef, int nOut);
    void Uninitialization();

    // Windowed analysis of nch rows of nFrame samples into nBin bins per row.
    void Update_Input_data(const float *frames, float *outR, float *outI, int nch);
    // The same at 2*nFrame points, nBin2 bins per row.
    void Update_Input_data_1024(const float *frames, float *outR, float *outI, int nch);
    // Synthesis of nch channels through rows slot .. slot+nch-1; nHop new
    // samples per channel into out, channel after channel.
    void Update_Output_data(const float *inR, const float *inI, int nch, int slot, float *out);
    void Update_Output_data_1024(const float *inR, const float *inI, int nch, int slot, float *out);

    // Synthesises one spectrum frame of nch channels and appends it as 16-bit
    // PCM to the files "<name>_NN.pcm" in sDumpDir.
    void LogFrequencySignal(const float *re, const float *im, const char *name, int nch);
    void LogFrequencySignal_1024(const float *re, const float *im, const char *name, int nch);
    // Appends size bytes to the first dump file of name.
    void LogBinFile(const void *data, unsigned size, const char *name);

    // Dump overlap state of name, n*nch zeroed floats on first use.
    float *GetOverlapAddr(const std::string &name, int n, int nch);
    // Dump files of name, opened on first use; a file that cannot be opened
    // is a null entry and is never written.
    std::vector<FILE *> &GetOfs(const std::string &name, int nch);

    // Rounds half away from zero and saturates to [-32768, 32767]; NaN is 0.
    static int16_t FloatToPcm16(float v);
    // out[i] = FloatToPcm16(gain * x[i]) for i < n, four samples at a time; Ref is the scalar
    // reference.
    static void ScaledToPcm16(float gain, const float *x, int16_t *out, int n);
    static void ScaledToPcm16Ref(float gain, const float *x, int16_t *out, int n);
    // sDumpDir and file joined with one '/', separators normalised.
    static std::string JoinDumpPath(const std::string &dir, const std::string &file);

    int32_t nChan = 0;
    int32_t nOutChan = 0;
    int32_t nFrame = 0;
    int32_t nFrame2 = 0;
    int32_t nHop = 0;
    int32_t nHop2 = 0;
    int32_t nOverlap = 0;
    int32_t nOverlap2 = 0;
    int32_t nBin = 0;
    int32_t nBin2 = 0;
    float *pWin = nullptr;
    float *pWin2 = nullptr;
    float *pOla = nullptr;
    float *pOla2 = nullptr;
    ivfft_fft_r2c_state_float32_t *pFft = nullptr;
    ivfft_fft_r2c_state_float32_t *pFftInv = nullptr;
    ivfft_fft_r2c_state_float32_t *pFft2 = nullptr;
    float *pSpecR = nullptr;
    float *pSpecI = nullptr;
    float *pEchoSpecR = nullptr;
    float *pEchoSpecI = nullptr;
    std::map<std::string, std::vector<float>> overlapMap;
    std::map<std::string, std::vector<FILE *>> fileMap;
    std::string sDumpDir;

private:
    void Analyse(const float *frames, float *outR, float *outI, int nch, int n, int nbin, const float *win,
                 ivfft_fft_r2c_state_float32_t *plan);
    void Synthesise(const float *inR, const float *inI, int nch, float *rows, int n, int hop, int nbin,
                    const float *win, ivfft_fft_r2c_state_float32_t *plan, float *out);
    void LogSignal(const float *re, const float *im, const char *name, int nch, int n, int hop, int nbin,
                   const float *win, ivfft_fft_r2c_state_float32_t *plan);
    // Shifts one channel's overlap row on by hop and adds the windowed inverse of re/im; the
    // first hop samples of the row are then complete.
    void OverlapAdd(float *row, const float *re, const float *im, int n, int hop, const float *win,
                    ivfft_fft_r2c_state_float32_t *plan);

    float *pTime = nullptr;   // 2*nFrame work samples
    int16_t *pPcm = nullptr;  // nHop2 dump samples
};

#endif  // IV_MC_STFT_H
