/* FFTFix32: the fixed-point filter banks of one feature chain. One 400-sample frame of 16 kHz
 * audio becomes the main bank (24, 40 or 64 bands of natural-log energy in Q14, or PCEN values)
 * and the speaker bank (24 band magnitudes in Q10), through a block-scaled 512-point real FFT in
 * 16-bit arithmetic. Keeps no state across frames but the PCEN smoother; allocates only at
 * construction. Not shared between threads. */
#ifndef IVW_FEA_FFT_FIX32_H
#define IVW_FEA_FFT_FIX32_H

#include <stdint.h>

namespace IVW {

class FFTFix32 {
public:
    /* Main and speaker channel counts; a main count other than 24, 40 or 64 leaves the main bank
     * without tables (the speaker-only chain passes 0 and never asks for it). */
    FFTFix32(int chans, int urvoChans);
    ~FFTFix32();

    /* 16000 until 8000 is set; 8000 stays (its path produces nothing). */
    void set_sample_rate(short rate);
    /* frame: 512 int32 work entries whose first 400 hold the samples; overwritten. fb receives
     * the main bank and urvo_fb the speaker bank; a null output is neither computed nor written. */
    void build_filterbank(int* frame, int* fb, int* urvo_fb);
    /* Re-arms the PCEN smoother: the next frame seeds it. */
    void reset();

    void static_filterbank_16k(int* frame, int* fb, int* urvo_fb);
    void filterbank_16k(int exponent, short* re, short* im, int* fb, int* urvo_fb);
    void static_filterbank_8k(int*, int*) {}
    void filterbank_8k(short*, short*, int*, int) {}

    /* ln((x + 1) 2^-q) in Q22, from the 1024-entry ln table. */
    static int simple_table_ln(unsigned int x, signed char q);
    /* Left shifts that bring x (or ~x when negative) into [2^30, 2^31); 0 for 0, 31 for -1. */
    static int norm_l(int x);

    int chans() const { return nChansNum_; }
    int urvo_chans() const { return nUrvoChansNum_; }

private:
    FFTFix32(const FFTFix32&);
    FFTFix32& operator=(const FFTFix32&);

    void pcen(int a, int* fb);

    int nChansNum_;
    int nUrvoChansNum_;
    short* psReal_;
    short* psImag_;
    short sSampleRate_;
    const short* pwWeight_;
    const unsigned char* pucIndex_;
    float* pfPcenEnergy_;
    float* pfPcenSmooth_;
    int bPcenFirst_;
    /* The first bin of each band index of the main and speaker tables (fea_kernels::band_runs). */
    short psMainFirst_[64 + 2];
    short psUrvoFirst_[24 + 2];
};

}  // namespace IVW

#endif
