// Multichannel frequency-domain echo canceller (MDF family): one adaptive filter per
// microphone against the loudspeaker reference, foreground/background filter pair,
// proportional step factors and three bands of different filter length.
#ifndef IV_EC_NEON_H
#define IV_EC_NEON_H

#include <stdint.h>

#include "ivCAEConfig.h"
#include "ivDriveCurve.h"
#include "ivFFT.h"

// Result codes of the canceller's entry points.
constexpr int kEcOk = 0;
constexpr int kEcInitFailed = 1;  // unsupported FFT size or no FFT plan
constexpr int kEcNullRecord = 2;  // null record or unsupported channel count

// Parameter identifier of ECSetParam_Neon: apply the band lengths of the stored level.
constexpr int kEcParamLevel = 0x10002;

// The kernels keep some per-microphone values of a hop in tables of this size.
constexpr int kEcMaxMics = 8;

// Reference energy per transform sample of an active hop.
constexpr float kEcStrongRef = 1000.0f;

// Supported transform sizes: the band edges must fall on whole groups of the packed
// spectrum (N a multiple of 64) and the filter needs at least two blocks per band.
constexpr int kEcMinFftSize = 64;
constexpr int kEcMaxFftSize = 2048;

struct tagEC_Neon;
typedef int (*ECAppendFn)(tagEC_Neon *ec, const float *mic_hop, void *hand_over);
typedef int (*ECKernelFn)(tagEC_Neon *ec);
typedef int (*ECOutputFn)(tagEC_Neon *ec, float *out);

// What the reference step hands to the microphone step of the same hop. The engine
// keeps one beside its record; words are pointer-sized on a 64-bit host.
struct ECRefHandOver {
    float *ref_time;   // per reference window of the last two pre-emphasised hops
    float *ref_spec;   // the reference spectrum ring
    float *ref_power;  // reference power spectrum of the hop
    float sxx;         // reference energy of the hop
};

// The canceller's state. The engine embeds it zero-filled; every array is an
// allocation (*_mem, four spare elements) and its view aligned up to 16 bytes, which
// is the one the kernels use. Symbols: Nc mic_num, K ref_num, N fft_len, F frame_len,
// Np spec_len, B bin_num, Mx max_blocks.
struct tagEC_Neon {
    int32_t mic_num;
    int32_t fft_len;
    int32_t frame_len;
    int32_t spec_len;
    int32_t bin_num;
    int32_t blocks_4608;
    int32_t blocks_3072;
    int32_t blocks_1536;
    int32_t ref_num;  // the kernels read its low 16 bits as a signed value
    int32_t ref_spec_len;
    int32_t filter_len;

    ECAppendFn append_fn;
    ECKernelFn fg_filter_fn;
    ECKernelFn gradient_fn;
    ECKernelFn fg_update_fn;
    ECOutputFn output_fn;

    int32_t band_blocks[3];  // M1, M2, M3: blocks of the low, middle and high band
    int32_t max_blocks;      // Mx = M1
    int32_t head_blocks;     // blocks with separate foreground and background coefficients
    int32_t fast_blocks;     // blocks 0..fast_blocks are adapted on every hop
    int32_t slow_period;     // the older blocks on every slow_period-th hop
    int32_t hop_parity;      // step_count mod slow_period
    int32_t active_count;    // hops with a strong reference (coefficient file schedule)
    float spec_average;
    float beta0;
    float beta_max;
    // Microphone steps since the last ECReset_Neon. Unsigned and kept reduced modulo a
    // multiple of every period it feeds, so the indices derived from it never wrap.
    uint32_t step_count;
    int32_t sat_hold;  // 1 after a hop with a clipped microphone sample; the next gradient step clears it
    float power_rate;
    // A loudspeaker driven into saturation leaves an echo no linear filter follows, so the reference
    // can pass a learnt drive curve before the filters, x -> tanh(sqrt(v) x) / sqrt(v) with a bend v
    // for each half (ECDriveCurve) plus an even term c q(x), engaged only where the curve's slopes
    // explain a share of microphone 0's error. Per term: kDrivePos (x >= 0), kDriveNeg (x < 0),
    // kDriveEven.
    int32_t drive_on;               // learn and apply the curve; ECInit_Neon sets it, the resets keep it
    float drive_v[kDriveHalves];    // each half's bend, 1 / limit^2 on the 16-bit scale; 0 is a straight line
    float drive_even;               // c, the even term's weight (ivDriveCurve.cpp: q)
    float drive_level;              // the reference's power over its active hops; only ECReset_Neon clears it
    float drive_num[kDriveTerms];   // running correlation of microphone 0's error with its echo's slope in each term
    float drive_den[kDriveCross];   // running powers and cross powers of those slopes, laid out as DriveTerms::den
    float drive_long_num[kDriveTerms], drive_long_den[kDriveCross];  // the same over the long run
    float drive_long_err;                                            // the error's power over the long run
    int32_t drive_bent;                                     // the curve is engaged: applied and learnt
    int32_t drive_hops;                                     // learning hops so far, counted up to kDriveWarmHops

    int32_t *adapted_mem, *adapted;
    int32_t *screwed_up_mem, *screwed_up;
    float *sum_adapt_mem, *sum_adapt;
    float *leak_est_mem, *leak_est;
    // The same ratio from each hop's own spectra, smoothed over a few hops only: it follows a moved
    // echo path at once, where leak_est's careful smoothing takes the better part of a second.
    float *leak_fast_mem, *leak_fast;
    float *err_time_mem, *err_time;
    float *ref_time_mem, *ref_time;
    float *ref_spec_in;
    float *ref_power_in;
    float *ref_spec_mem, *ref_spec;
    float *mic_in_mem, *mic_in;
    float *tail_spec_mem, *tail_spec;
    float *err_mag_avg_mem, *err_mag_avg;
    float *err_spec_mem, *err_spec;
    float *err_spec_w_mem, *err_spec_w;
    float *bg_filter_mem, *bg_filter;
    float *fg_filter_mem, *fg_filter;
    int32_t fg_updated;
    float *davg1_mem, *davg1;
    float *davg2_mem, *davg2;
    float *dvar1_mem, *dvar1;
    float *dvar2_mem, *dvar2;
    float *far_power_mem, *far_power;
    float *far_power_reg_mem, *far_power_reg;
    float *far_power_inv_mem, *far_power_inv;
    float *step_weight_mem, *step_weight;
    float *fg_err_mem, *fg_echo_mem, *bg_err_mem, *bg_echo_mem;
    float *fg_err, *fg_echo, *bg_err, *bg_echo;
    float *out_err;
    float *out_echo;
    float *err_mag_mem, *err_mag;
    float *work_time_mem, *work_time;
    float *err_power_mem, *err_power;
    float *err_power_avg_mem, *err_power_avg;
    float *echo_power_avg_mem, *echo_power_avg;
    float *echo_time_mem, *echo_time;
    float *echo_spec_mem, *echo_spec;
    float *echo_power_mem, *echo_power;
    float *scratch4;  // four lane floats of this record; its allocation address sits just before it
    float *syy;
    float *sdd;
    float *sey;
    float *prop1_mem, *prop1;
    float *prop1_new_mem, *prop1_new;
    float *prop2_mem, *prop2;
    float *prop2_new_mem, *prop2_new;
    float *prop3_mem, *prop3;
    float *prop3_new_mem, *prop3_new;
    float *ref_power_mem, *ref_power;
    float *pey_mem, *pey;
    float *pyy_mem, *pyy;
    float *sff_mem, *sff;
    float *sff_mic_mem, *sff_mic;
    float *dbf_mem, *dbf;
    float *see_mem, *see;
    float *see_mic_mem, *see_mic;
    float *mic_mem_mem, *mic_mem;
    float *out_mem_mem, *out_mem;
    float *echo_mem_mem, *echo_mem;
    float *notch_mem_mem, *notch_mem;
    // Per term (kDrivePos, kDriveNeg, kDriveEven), the curve's slope in that term's parameter:
    float *drive_time_mem, *drive_time;    // per reference: its window of the last two hops, pre-emphasised
    float *drive_spec_mem, *drive_spec;    // its spectra, a ring laid out as ref_spec (ref_spec_len each)
    float *drive_echo_mem, *drive_echo;    // microphone 0's echo slope: spectrum (Np), then its transform (N)
    float *drive_carry_mem, *drive_carry;  // per term and reference its slope's last sample; then per reference q's DC filter (its last input, q)
    float sxx_in;
    float sxx;
    float preemph;
    int32_t band_edge1;
    int32_t band_edge2;
    int32_t band_off1;
    int32_t band_off2;
    int32_t band_off3;
    int32_t ring_pos;
    ivfft_fft_r2c_state_float32_t *fft_plan;
    int32_t *slot_index;
    AEC_Config *cfg;
};

// Entry points. The run functions check nothing: they need a record built with aec_on.
int ECInit_Neon(tagEC_Neon *ec, int mics, int refs, AEC_Config *config);
int ECSetParam_Neon(tagEC_Neon *ec, int id, int value);
int ECReset_Neon(tagEC_Neon *ec);
// ref_hop: K runs of F + 1 floats; element 0 of a run is the carry the step maintains.
int ECRunRef_Neon(tagEC_Neon *ec, float *ref_hop, void *hand_over);
// mic_hop: Nc*F interleaved samples on the 16-bit scale; out: 2*Nc*N + Nc floats.
int ECRunStep_Neon(tagEC_Neon *ec, const float *mic_hop, float *out, void *hand_over);
int ECUninitialize_Neon(tagEC_Neon *ec);

// State reset shared by ECReset_Neon and the divergence check: statistics, filters,
// proportional factors, step weights and what the drive curve learnt (DriveForget; ECReset_Neon
// clears the reference's active level too).
int aec_echo_state_reset_Neon(tagEC_Neon *ec);

// Per-hop kernels, installed as the record's five function pointers. ECGetAECData_Neon4 returns 1
// when its divergence check reset the state in this hop, else 0; the others return 0.
int ECAppendData_Neon4(tagEC_Neon *ec, const float *mic_hop, void *hand_over);
int ECForegroundFilter_Neon4(tagEC_Neon *ec);
int ECUpdataWeightGradient_Neon4(tagEC_Neon *ec);
int ECUpdataForegroundFilter_Neon4(tagEC_Neon *ec);
int ECGetAECData_Neon4(tagEC_Neon *ec, float *out);

// Building blocks of the kernels (four-lane arithmetic over the packed spectrum).
int filter_dc_notch_float_Neon4(tagEC_Neon *ec, const float *in, int len);
int spectral_mul_accum_aec_band_Neon4(tagEC_Neon *ec, float *X, float *Wa, float *Wb, float *Y, int mode);
int weighted_spectral_mul_conj_aec_band_Neon4(tagEC_Neon *ec, int block, int end, int bands);
// The bands a filter block has: the low one, the low and middle ones, or all three.
enum ECBandRun { kEcLowRun = 0, kEcLowMidRun = 1, kEcFullRun = 2 };
// y += x * w over one filter block's bands of the packed spectrum.
void ec_mac_block_Neon4(const tagEC_Neon *ec, const float *x, const float *w, float *y, ECBandRun run);
int mdf_adjust_prop_aec_Freq258_Neon4(tagEC_Neon *ec, float *W, int start, int end, int blocks, float *prop_out,
                                      float *ratio);

#endif  // IV_EC_NEON_H
