// Echo canceller: state reset, DC notch, proportional step factors and the four-lane
// energy and power-spectrum routines over the packed spectrum.
#include "ivECCommonCal.h"

#include <math.h>
#include <string.h>

#include "ivEC_Neon.h"
#include "ivSimd.h"

namespace {

constexpr float kSampleRate = 16000.0f;
constexpr float kNotchRadius = 0.982f;
constexpr float kNotchDen2 = 0.9645508f;  // r^2 + 0.7*(1 - r)^2
constexpr float kPropFirst = 0.7f;        // first block's share before normalisation
constexpr float kPropDecay = -2.4f;       // decay over a band's blocks: exp(kPropDecay/M)
constexpr float kPropTotal = 0.8f;        // initial factors of a band sum to this
constexpr float kPropFloor = 1e-8f;
constexpr float kPropSpread = 0.1f;  // share of the largest block norm added to every block
constexpr float kPropScale = 0.99f;
constexpr float kPropLeakCap = 0.105f;  // below this leak ratio no block may exceed 1/M
constexpr float kBandEdge1 = 0.1875f;   // 3000 Hz of 16000 Hz
constexpr float kBandEdge2 = 0.3125f;   // 5000 Hz

// Initial factors of one band, identical for every microphone: a decaying profile
// normalised to kPropTotal. Computed twice over rather than through a temporary, since
// the divergence reset runs inside a hop.
void InitialBandFactors(float *prop, float *prop_new, int blocks, int mics) {
    // One factor per block, so the profile falls by the same ratio whatever the band's length.
    // With two blocks the decay is exp(-1.2) = 0.301, the raw shares are 0.7 and 0.211, and after
    // scaling by 0.8 / 0.911 the factors are 0.615 and 0.185. A single block gets 0.8. blocks must
    // be at least 1.
    const float decay = expf(kPropDecay / static_cast<float>(blocks));
    float p = kPropFirst;
    float sum = 0.0f;
    for (int j = 0; j < blocks; ++j) {
        sum += p;
        p *= decay;
    }
    // The second pass must start from the same first share as the first one, or the values would
    // no longer match the sum they are divided by.
    p = kPropFirst;
    for (int j = 0; j < blocks; ++j) {
        const float v = kPropTotal * p / sum;
        for (int c = 0; c < mics; ++c) {
            prop[j * mics + c] = v;
            prop_new[j * mics + c] = v;
        }
        p *= decay;
    }
}

}  // namespace

// Puts the canceller back to a filter that has learnt nothing, without allocating: the buffers
// must exist and the sizes (microphones, references, frame, transform and spectrum lengths, blocks
// per band) must be set before the call. The band limits are derived again from those sizes.
// ring_pos is not rewound, which does no harm to the reference spectra, since all their slots are
// zeroed.
int aec_echo_state_reset_Neon(tagEC_Neon *ec) {
    const int nc = ec->mic_num;
    const int n = ec->fft_len;
    const int f = ec->frame_len;
    const int np = ec->spec_len;
    const int b = ec->bin_num;
    const int k = ec->ref_num;

    ec->fg_updated = 0;
    // The rates follow the frame's duration, so that smoothing keeps its pace in seconds when the
    // frame length changes: 256 samples give 0.016 here, 0.032 for beta0 and 0.008 for beta_max.
    ec->spec_average = static_cast<float>(f) / kSampleRate;
    ec->beta0 = 2.0f * static_cast<float>(f) / kSampleRate;
    ec->beta_max = 0.5f * static_cast<float>(f) / kSampleRate;

    for (int c = 0; c < nc; ++c) {
        ec->echo_mem[c] = 0.0f;
        ec->adapted[c] = 0;
        ec->screwed_up[c] = 0;
        ec->sum_adapt[c] = 0.0f;
        ec->mic_mem[c] = 0.0f;
        ec->out_mem[c] = 0.0f;
        ec->see[c] = 0.0f;
        ec->sff[c] = 0.0f;
        ec->dbf[c] = 0.0f;
        ec->davg1[c] = 0.0f;
        ec->davg2[c] = 0.0f;
        ec->dvar1[c] = 0.0f;
        ec->dvar2[c] = 0.0f;
        ec->pey[c] = 1.0f;
        ec->pyy[c] = 1.0f;
        ec->leak_fast[c] = 0.0f;
    }

    // Two state values per microphone. filter_dc_notch_float_Neon4 lays them out by group of
    // microphones, not by microphone, but the total is the same: for six, a group of four takes 8
    // floats and a group of two takes 4.
    memset(ec->notch_mem, 0, sizeof(float) * 2 * nc);
    memset(ec->err_time, 0, sizeof(float) * nc * n);
    memset(ec->err_spec, 0, sizeof(float) * nc * np);
    memset(ec->err_spec_w, 0, sizeof(float) * nc * np);
    memset(ec->echo_spec, 0, sizeof(float) * nc * np);
    memset(ec->tail_spec, 0, sizeof(float) * nc * np);
    memset(ec->err_mag_avg, 0, sizeof(float) * nc * np);
    memset(ec->ref_time, 0, sizeof(float) * k * n);
    memset(ec->ref_spec, 0, sizeof(float) * ec->ref_spec_len);
    memset(ec->drive_time, 0, sizeof(float) * kDriveTerms * k * n);
    memset(ec->drive_spec, 0, sizeof(float) * kDriveTerms * ec->ref_spec_len);
    // Five values per reference: the last slope sample of each of the three terms, for the
    // pre-emphasis, then the last bend and the last q of the even term's DC removal.
    // DriveReference continues from them, so they are cleared together with its windows.
    memset(ec->drive_carry, 0, sizeof(float) * (kDriveTerms + 2) * k);
    // What the drive curve learnt came through the filters cleared here. The reference's active level
    // stays: the reference alone taught it, and a curve engaged again starts its bend from it.
    DriveForget(ec);
    // Foreground and background go together: DriveSlopeEcho takes the head blocks from one and the
    // tail from the other, so clearing one alone would leave it a mixed filter.
    memset(ec->fg_filter, 0, sizeof(float) * nc * ec->filter_len);
    memset(ec->bg_filter, 0, sizeof(float) * nc * ec->filter_len);

    // The current and the new factors start equal. Each band has its own block count, hence its
    // own profile, and each sums to 0.8 for every microphone.
    InitialBandFactors(ec->prop1, ec->prop1_new, ec->band_blocks[0], nc);
    InitialBandFactors(ec->prop2, ec->prop2_new, ec->band_blocks[1], nc);
    InitialBandFactors(ec->prop3, ec->prop3_new, ec->band_blocks[2], nc);

    for (int e = 0; e < b; ++e) {
        ec->far_power[e] = 0.0f;
        ec->ref_power[e] = 0.0f;
    }
    for (int i = 0; i < nc * b; ++i) {
        ec->err_power[i] = 0.0f;
        ec->echo_power[i] = 0.0f;
        ec->step_weight[i] = 1.0f;
        ec->err_power_avg[i] = 0.0f;
        ec->echo_power_avg[i] = 0.0f;
    }

    ec->band_off3 = np;
    // Edges are counted in packed spectrum entries, offsets in floats, two per entry. The added 1
    // accounts for entry 0, which stands alone before the groups of four: with n = 512 the edges
    // are 97 and 161 and the offsets 194 = 2 + 8 * 24 and 322 = 2 + 8 * 40, both on a group
    // boundary. A transform length that is a multiple of 64 keeps them there.
    ec->band_edge1 = static_cast<int32_t>(1.0f + kBandEdge1 * static_cast<float>(n));
    ec->band_edge2 = static_cast<int32_t>(1.0f + kBandEdge2 * static_cast<float>(n));
    ec->band_off1 = 2 * ec->band_edge1;
    ec->band_off2 = 2 * ec->band_edge2;
    return 0;
}

namespace {

// The notch of one group's kLanes microphones side by side: each microphone's filter is a chain of
// dependent operations per sample, and a group's chains interleaved keep the processor busy where
// one after the other each waited on its own. Every microphone's arithmetic and its order are
// unchanged.
template <int kLanes>
void NotchGroup(const float *in, int nc, int c0, int len, float *mem, float *out) {
    // The state is worked on in local arrays and written back once after the loop, so stores to
    // out cannot force it to be reloaded at every sample. In mem the group's first states come
    // first, then its second states.
    float mem0[kLanes], mem1[kLanes];
    for (int l = 0; l < kLanes; ++l) {
        mem0[l] = mem[l];
        mem1[l] = mem[kLanes + l];
    }
    for (int i = 0; i < len; ++i)
        for (int l = 0; l < kLanes; ++l) {
            const float x = in[i * nc + c0 + l];
            // A second-order section in transposed form, with a double zero at DC and the gain
            // kNotchRadius. A step of 1 from a cleared state gives 0.982, leaves mem0 = -0.036 and
            // mem1 = 0.0354, and gives 0.9466 at the next sample; a constant input dies away to
            // zero.
            const float v = mem0[l] + x;
            const float rv = kNotchRadius * v;
            // The output is interleaved within the group only, while the input is interleaved over
            // all nc microphones.
            out[kLanes * i + l] = rv;
            // mem0 takes the old mem1, so it has to be updated before mem1 is overwritten.
            mem0[l] = mem1[l] + 2.0f * (rv - x);
            mem1[l] = x - kNotchDen2 * v;
        }
    for (int l = 0; l < kLanes; ++l) {
        mem[l] = mem0[l];
        mem[kLanes + l] = mem1[l];
    }
}

}  // namespace

// Runs the notch over len interleaved input samples per microphone and leaves the result in
// mic_in, one group of microphones after the other. For a microphone count without a lane path
// nothing is written and the state does not move, yet the result is still 0.
int filter_dc_notch_float_Neon4(tagEC_Neon *ec, const float *in, int len) {
    const int nc = ec->mic_num;
    if (!ECLanePathExists(nc)) return 0;
    ECForMicGroups(nc, [&](auto lanes, int c) {
        // The offsets count the groups before this one as full groups of four, with 8 state floats
        // and 4 * len samples each. A group starting at microphone 4 therefore has its state at
        // float 8 and its samples at 4 * len.
        const int group = c / 4;
        NotchGroup<decltype(lanes)::value>(in, nc, c, len, &ec->notch_mem[8 * group], ec->mic_in + 4 * len * group);
    });
    return 0;
}

// Shares a band's step among its blocks by the size of their filter weights in the floats start to
// end, over all references together, so blocks that carry more of the echo path adapt faster. The
// factors go to prop_out by block, then microphone, the layout InitialBandFactors also uses. In
// the middle band W itself is modified.
int mdf_adjust_prop_aec_Freq258_Neon4(tagEC_Neon *ec, float *W, int start, int end, int blocks, float *prop_out,
                                      float *ratio) {
    const int nc = ec->mic_num;
    const int k_refs = static_cast<int16_t>(ec->ref_num);
    const int np = ec->spec_len;
    const int f = ec->frame_len;

    // The middle band holds the first copy of bin F/2, which the inverse transform never
    // reads; clearing it keeps stale values out of the block norms.
    if (start != 0 && end != np) {
        for (int c = 0; c < nc; ++c) {
            for (int s = 0; s < blocks * k_refs; ++s) {
                float *spec = W + c * ec->filter_len + s * np;
                // The real part and, four floats on, the imaginary part of one entry. With f = 256
                // it is entry 128, lane 3 of group 31: 2 + 8 * 31 + 3 = 253, then 257.
                spec[f - 3] = 0.0f;
                spec[f + 1] = 0.0f;
            }
        }
    }

    for (int c = 0; c < nc; ++c) {
        float max_norm = 0.0f;
        float sum = 0.0f;
        for (int i = 0; i < blocks; ++i) {
            float s = 0.0f;
            for (int k = 0; k < k_refs; ++k) {
                const float *spec = W + c * ec->filter_len + (i * k_refs + k) * np;
                for (int x = start; x < end; ++x) s += spec[x] * spec[x];
            }
            float p = sqrtf(s);
            // The floor keeps the total above zero: a filter of all zeros gives every block the
            // same norm and so the same factor, 0.99 / blocks, instead of a division by zero.
            if (p < kPropFloor) p = kPropFloor;
            prop_out[i * nc + c] = p;  // the norm, turned into the factor below
            if (p > max_norm) max_norm = p;
            sum += p;
        }
        // Norms 3 and 1 give a spread of 0.3 and a total of 4.6, hence factors 3.3 * 0.99 / 4.6 =
        // 0.710 and 1.3 * 0.99 / 4.6 = 0.280. The spread keeps a block with tiny weights adapting,
        // and the factors add up to 0.99.
        const float spread = kPropSpread * max_norm;
        const float total = sum + static_cast<float>(blocks) * spread;
        for (int i = 0; i < blocks; ++i) {
            float &p = prop_out[i * nc + c];
            p = (p + spread) * kPropScale / total;
        }
        // The cut is not shared out again: in the example of norms 3 and 1 the first factor drops
        // from 0.710 to 0.5 and the sum falls to 0.78, so a low ratio also slows the band as a
        // whole.
        if (ratio[c] <= kPropLeakCap) {
            const float cap = 1.0f / static_cast<float>(blocks);
            for (int i = 0; i < blocks; ++i) {
                float &p = prop_out[i * nc + c];
                if (p > cap) p = cap;
            }
        }
    }
    return 0;
}

// Adds the energy of x to what acc already holds, so the caller sets the starting value. Only
// whole groups of four count: with n = 10 the last two samples are left out.
int mdf_inner_prod_aec_Ref_Neon(const float *x, float *acc, int n) {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int i = 0; i + 4 <= n; i += 4) {
        for (int l = 0; l < 4; ++l) lane[l] += x[i + l] * x[i + l];
    }
    float a = *acc;
    for (int l = 0; l < 4; ++l) a += lane[l];
    *acc = a;
    return 0;
}

// Adds to P, so spectra can be summed over several calls once P has been cleared. Here n is the
// number of floats in X, not of entries: n = 12 is entry 0, one group for entries 1 to 4, and
// entry 5 in floats 10 and 11.
int power_spectrum_aec_Ref_Neon(float *X, float *P, int n) {
    const int groups = (n - 4) / 8;
    P[0] += X[0] * X[0] + X[1] * X[1];
    for (int g = 0; g < groups; ++g) {
        const float *re = X + 2 + 8 * g;
        const float *im = re + 4;
        float *p = P + 1 + 4 * g;
        for (int l = 0; l < 4; ++l) p[l] += re[l] * re[l] + im[l] * im[l];
    }
    P[4 * groups + 1] += X[n - 2] * X[n - 2] + X[n - 1] * X[n - 1];
    return 0;
}

// Unlike power_spectrum_aec_Ref_Neon this overwrites P, and n is the number of entries, which must
// be 2 plus a multiple of four: with n = 6 there is one group, and the last entry is read at
// floats 10 and 11.
int power_spectrum_aec_Neon4_ser_Scalar(const float *X, float *P, int n) {
    const int groups = (n - 2) / 4;
    P[0] = X[0] * X[0] + X[1] * X[1];
    for (int g = 0; g < groups; ++g) {
        const float *re = X + 2 + 8 * g;
        const float *im = re + 4;
        float *p = P + 1 + 4 * g;
        for (int l = 0; l < 4; ++l) p[l] = re[l] * re[l] + im[l] * im[l];
    }
    const float *nyq = X + 2 + 8 * groups;
    P[n - 1] = nyq[0] * nyq[0] + nyq[1] * nyq[1];
    return 0;
}

// The groups are computed four entries at a time; the first and last entries lie outside the
// groups as plain real and imaginary pairs and stay scalar.
int power_spectrum_aec_Neon4_ser(const float *X, float *P, int n) {
    const int groups = (n - 2) / 4;
    P[0] = X[0] * X[0] + X[1] * X[1];
    for (int g = 0; g < groups; ++g) {
        const float *re = X + 2 + 8 * g;
        vst1q_f32(P + 1 + 4 * g, ivsimd::Power(vld1q_f32(re), vld1q_f32(re + 4)));
    }
    const float *nyq = X + 2 + 8 * groups;
    P[n - 1] = nyq[0] * nyq[0] + nyq[1] * nyq[1];
    return 0;
}

int mdf_inner_prod_aec_Neon4_Scalar(const float *x, float *out4, int groups) {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int g = 0; g < groups; ++g) {
        for (int l = 0; l < 4; ++l) lane[l] += x[4 * g + l] * x[4 * g + l];
    }
    for (int l = 0; l < 4; ++l) out4[l] = lane[l];
    return 0;
}

// The four lane sums are kept apart and overwrite out4. What a lane means depends on the layout of
// x: for samples interleaved over four microphones each lane is one microphone's energy, and for
// fewer the caller adds lanes together.
int mdf_inner_prod_aec_Neon4(const float *x, float *out4, int groups) {
    float32x4_t lane = vdupq_n_f32(0.0f);
    for (int g = 0; g < groups; ++g) {
        const float32x4_t v = vld1q_f32(x + 4 * g);
        lane = vmlaq_f32(lane, v, v);
    }
    vst1q_f32(out4, lane);
    return 0;
}

int mdf_inner_prod_aec2_Neon4_Scalar(const float *x, const float *y, float *out4, int groups) {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int g = 0; g < groups; ++g) {
        for (int l = 0; l < 4; ++l) lane[l] += x[4 * g + l] * y[4 * g + l];
    }
    for (int l = 0; l < 4; ++l) out4[l] = lane[l];
    return 0;
}

// The same four separate sums for the products of two signals, which must share one interleaving
// for a lane to stay within one microphone.
int mdf_inner_prod_aec2_Neon4(const float *x, const float *y, float *out4, int groups) {
    float32x4_t lane = vdupq_n_f32(0.0f);
    for (int g = 0; g < groups; ++g) lane = vmlaq_f32(lane, vld1q_f32(x + 4 * g), vld1q_f32(y + 4 * g));
    vst1q_f32(out4, lane);
    return 0;
}

namespace {

// A group of four bins is its four real parts (val[0]) and four imaginary parts (val[1]), eight
// floats in a row. On the board a group is loaded and stored with one instruction (four d registers,
// the pointer stepped past them), which the compiler does not form from two vector loads. The
// stepping forms advance p by 8.
inline float32x4x2_t LoadGroupStep(const float *&p) {
    float32x4x2_t v;
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // The memory operand tells the compiler that these eight floats are read; the pointer alone
    // would not, and an earlier store to them could be moved past the load.
    asm("vld1.32 %h0, [%1]!" : "=w"(v), "+r"(p) : "m"(*reinterpret_cast<const float(*)[8]>(p)));
#else
    v.val[0] = vld1q_f32(p);
    v.val[1] = vld1q_f32(p + 4);
    p += 8;
#endif
    return v;
}

// Leaves the pointer where it is, for a group that is changed and then stored back to the same
// place by StoreGroupStep.
inline float32x4x2_t LoadGroup(const float *p) {
    float32x4x2_t v;
#if defined(__ARM_NEON) && !defined(__aarch64__)
    asm("vld1.32 %h0, [%1]" : "=w"(v) : "r"(p), "m"(*reinterpret_cast<const float(*)[8]>(p)));
#else
    v.val[0] = vld1q_f32(p);
    v.val[1] = vld1q_f32(p + 4);
#endif
    return v;
}

inline void StoreGroupStep(float *&p, float32x4x2_t v) {
#if defined(__ARM_NEON) && !defined(__aarch64__)
    // The output memory operand declares the eight floats written, so later reads of them are not
    // served from older values.
    asm volatile("vst1.32 %h2, [%0]!" : "+r"(p), "=m"(*reinterpret_cast<float(*)[8]>(p)) : "w"(v));
#else
    vst1q_f32(p, v.val[0]);
    vst1q_f32(p + 4, v.val[1]);
    p += 8;
#endif
}

}  // namespace

// Adds the complex product x * w to y. from and to are float offsets, and from must be the start
// of a group (2, 10, 18 and so on), otherwise real parts would be paired with imaginary ones. A
// range that is not a multiple of 8 runs on to the end of its last group.
void spectral_mac_groups_Neon4_Scalar(const float *x, const float *w, float *y, int from, int to) {
    for (int f = from; f < to; f += 8) {
        for (int l = 0; l < 4; ++l) {
            const float xr = x[f + l], xi = x[f + 4 + l];
            const float wr = w[f + l], wi = w[f + 4 + l];
            y[f + l] += xr * wr - xi * wi;
            y[f + 4 + l] += xr * wi + xi * wr;
        }
    }
}

void spectral_mac_groups_Neon4(const float *x, const float *w, float *y, int from, int to) {
    // Taken from y before the next line moves it by from, because to counts from the start of the
    // spectrum.
    float *const end = y + to;
    for (x += from, w += from, y += from; y < end;) {
        const float32x4x2_t X = LoadGroupStep(x), W = LoadGroupStep(w);
        const float32x4_t xr = X.val[0], xi = X.val[1], wr = W.val[0], wi = W.val[1];
        float32x4x2_t Y = LoadGroup(y);
        // The product is formed first and then added to y, in the scalar form's order of
        // operations.
        Y.val[0] = vaddq_f32(Y.val[0], vmlsq_f32(vmulq_f32(xr, wr), xi, wi));
        Y.val[1] = vaddq_f32(Y.val[1], vmlaq_f32(vmulq_f32(xr, wi), xi, wr));
        StoreGroupStep(y, Y);
    }
}

// Adds p * conj(x) * e to w, the correlation of reference and error that moves a filter towards a
// smaller error. For x = 1 + 2i and e = 3 + 4i the term is 11 - 2i before p. The range rules are
// those of spectral_mac_groups_Neon4_Scalar.
void spectral_conj_mac_groups_Neon4_Scalar(const float *x, const float *e, float *w, float p, int from, int to) {
    for (int f = from; f < to; f += 8) {
        for (int l = 0; l < 4; ++l) {
            const float xr = x[f + l], xi = x[f + 4 + l];
            const float er = e[f + l], ei = e[f + 4 + l];
            w[f + l] += p * (xr * er + xi * ei);
            w[f + 4 + l] += p * (xr * ei - xi * er);
        }
    }
}

void spectral_conj_mac_groups_Neon4(const float *x, const float *e, float *w, float p, int from, int to) {
    const float32x4_t vp = vdupq_n_f32(p);
    float *const end = w + to;
    for (x += from, e += from, w += from; w < end;) {
        const float32x4x2_t X = LoadGroupStep(x), E = LoadGroupStep(e);
        const float32x4_t xr = X.val[0], xi = X.val[1], er = E.val[0], ei = E.val[1];
        float32x4x2_t W = LoadGroup(w);
        // w + p t as a product and a sum (what vmlaq_f32 rounds to): the accumulating form would
        // need w moved into the stored register pair and back.
        W.val[0] = vaddq_f32(W.val[0], vmulq_f32(vp, vmlaq_f32(vmulq_f32(xr, er), xi, ei)));
        // The minus sign sits on xi * er because x is the conjugated factor; exchanging x and e
        // would turn the sign of the imaginary part.
        W.val[1] = vaddq_f32(W.val[1], vmulq_f32(vp, vmlsq_f32(vmulq_f32(xr, ei), xi, er)));
        StoreGroupStep(w, W);
    }
}

// One energy per microphone from the layout the notch writes: groups of four, then a group of two
// or a single microphone. len is samples per microphone, even where a pair is present and a
// multiple of four for a single microphone. For other counts out is left untouched.
int mdf_inner_prod_aec_Neon4_All(float *x, float *out, int len, int mics) {
    float lanes[4];
    switch (mics) {
    case 8:
        mdf_inner_prod_aec_Neon4(x, out, len);
        mdf_inner_prod_aec_Neon4(x + 4 * len, out + 4, len);
        break;
    case 6: {
        mdf_inner_prod_aec_Neon4(x, out, len);
        // The second group holds two lanes: pairs of samples per vector.
        mdf_inner_prod_aec_Neon4(x + 4 * len, lanes, len / 2);
        // A vector holds (a, b) of one sample and (a, b) of the next, so lanes 0 and 2 belong to
        // the first microphone of the pair, lanes 1 and 3 to the second.
        out[4] = lanes[0] + lanes[2];
        out[5] = lanes[1] + lanes[3];
        break;
    }
    case 4: mdf_inner_prod_aec_Neon4(x, out, len); break;
    case 2:
        mdf_inner_prod_aec_Neon4(x, lanes, len / 2);
        out[0] = lanes[0] + lanes[2];
        out[1] = lanes[1] + lanes[3];
        break;
    case 1:
        mdf_inner_prod_aec_Neon4(x, lanes, len / 4);
        out[0] = lanes[0];
        for (int l = 1; l < 4; ++l) out[0] += lanes[l];
        break;
    default: break;
    }
    return 0;
}

void ec_residual_energy_Neon4_Scalar(const float *mic_in, const float *echo, float *err_row, int stride, int mics,
                                     int f, float *echo_out, float *err_out, float *energy) {
    for (int c = 0; c < mics; ++c) {
        for (int i = 0; i < f; ++i) {
            const float y = echo[c * stride + i];
            const float e = mic_in[ECBlockedIndex(mics, f, c, i)] - y;
            echo_out[c * f + i] = y;
            err_out[c * f + i] = e;
            err_row[c * stride + i] = e;
        }
        // The number of partial sums copies how the vector form spreads a microphone over its
        // lanes: one for a group of four, two for a pair, four for a single microphone. Float
        // addition depends on order, so a single running sum could give slightly different
        // energies.
        const int partials = 4 / ECBlockedLanes(mics, c);
        float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int i = 0; i < f; ++i) lane[i % partials] += err_out[c * f + i] * err_out[c * f + i];
        float sum = lane[0];
        for (int p = 1; p < partials; ++p) sum += lane[p];
        energy[c] = sum;
    }
}

namespace {

// Samples i .. i+3 of one microphone: y from its echo row, e = m - y to the three outputs.
inline float32x4_t ResidualRow(float32x4_t m, const float *echo, float *err_row, float *echo_out, float *err_out,
                               int i) {
    // echo and err_row already point at the microphone's own row, stride floats apart, while
    // echo_out and err_out are packed f floats apart.
    const float32x4_t y = vld1q_f32(echo + i);
    const float32x4_t e = vsubq_f32(m, y);
    vst1q_f32(echo_out + i, y);
    vst1q_f32(err_out + i, e);
    vst1q_f32(err_row + i, e);
    return e;
}

// Microphones c .. c+3 of a group of four: the group's samples are microphone-interleaved, so the
// energy lanes are the microphones, each summed over the samples in order.
void ResidualGroup4(const float *blk, const float *echo, float *err_row, int stride, int f, float *echo_out,
                    float *err_out, float *energy) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (int i = 0; i < f; i += 4) {
        // The load separates the microphones, since the echo rows are stored per microphone. Each
        // step covers four samples, so f must be a multiple of four.
        const float32x4x4_t m = vld4q_f32(blk + 4 * i);
        float32x4_t e[4];
        for (int c = 0; c < 4; ++c)
            e[c] = ResidualRow(m.val[c], echo + c * stride, err_row + c * stride, echo_out + c * f, err_out + c * f, i);
        // sample i + l of the four microphones: rows of the transposed block
        float32x4_t s[4];
        ivsimd::Transpose4(e[0], e[1], e[2], e[3], s);
        // One sample at a time, in order, as the scalar form adds them for a group of four.
        acc = vmlaq_f32(acc, s[0], s[0]);
        acc = vmlaq_f32(acc, s[1], s[1]);
        acc = vmlaq_f32(acc, s[2], s[2]);
        acc = vmlaq_f32(acc, s[3], s[3]);
    }
    vst1q_f32(energy, acc);
}

// A group of two: the lanes of a vector of the group are (a, b) at an even sample, then at the
// next odd one, which are the energy's partial sums.
void ResidualGroup2(const float *blk, const float *echo, float *err_row, int stride, int f, float *echo_out,
                    float *err_out, float *energy) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (int i = 0; i < f; i += 4) {
        const float32x4x2_t m = vld2q_f32(blk + 2 * i);
        const float32x4_t a = ResidualRow(m.val[0], echo, err_row, echo_out, err_out, i);
        const float32x4_t b = ResidualRow(m.val[1], echo + stride, err_row + stride, echo_out + f, err_out + f, i);
        // Interleaving the two errors again gives (a0, b0, a1, b1) and (a2, b2, a3, b3), so each
        // microphone's even and odd samples collect in separate lanes.
        const float32x4x2_t z = vzipq_f32(a, b);
        acc = vmlaq_f32(acc, z.val[0], z.val[0]);
        acc = vmlaq_f32(acc, z.val[1], z.val[1]);
    }
    float lane[4];
    vst1q_f32(lane, acc);
    energy[0] = lane[0] + lane[2];
    energy[1] = lane[1] + lane[3];
}

// One microphone: four interleaved partial sums.
void ResidualGroup1(const float *blk, const float *echo, float *err_row, int f, float *echo_out, float *err_out,
                    float *energy) {
    float32x4_t acc = vdupq_n_f32(0.0f);
    for (int i = 0; i < f; i += 4) {
        const float32x4_t e = ResidualRow(vld1q_f32(blk + i), echo, err_row, echo_out, err_out, i);
        acc = vmlaq_f32(acc, e, e);
    }
    float lane[4];
    vst1q_f32(lane, acc);
    // The brackets fix the order in which the scalar form adds its four partial sums.
    energy[0] = ((lane[0] + lane[1]) + lane[2]) + lane[3];
}

}  // namespace

// Subtracts the echo estimate from the microphones, writes the error both to its row in err_row
// and packed to err_out, and returns each microphone's error energy. With six microphones the loop
// runs for c = 0 as a group of four and for c = 4 as a pair.
void ec_residual_energy_Neon4(const float *mic_in, const float *echo, float *err_row, int stride, int mics, int f,
                              float *echo_out, float *err_out, float *energy) {
    for (int c = 0; c < mics; c += 4) {
        const float *blk = mic_in + ECBlockedIndex(mics, f, c, 0);
        const size_t row = static_cast<size_t>(c) * stride, out = static_cast<size_t>(c) * f;
        switch (ECBlockedLanes(mics, c)) {
        case 4:
            ResidualGroup4(blk, echo + row, err_row + row, stride, f, echo_out + out, err_out + out, energy + c);
            break;
        case 2:
            ResidualGroup2(blk, echo + row, err_row + row, stride, f, echo_out + out, err_out + out, energy + c);
            break;
        default: ResidualGroup1(blk, echo + row, err_row + row, f, echo_out + out, err_out + out, energy + c); break;
        }
    }
}

// A running average that gains 1 on each call, so for a steady input it settles at ref + 1 / rate:
// with rate 0.25 and ref 100 it rests at 104, where the step is 1 - 0.25 * 4 = 0. With a silent
// reference it therefore stays above zero.
void ec_far_power_Neon4_Scalar(float *fp, const float *ref, float rate, int n) {
    for (int e = 0; e < n; ++e) fp[e] = fp[e] + 1.0f + rate * (ref[e] - fp[e]);
}

void ec_far_power_Neon4(float *fp, const float *ref, float rate, int n) {
    const float32x4_t one = vdupq_n_f32(1.0f), r = vdupq_n_f32(rate);
    int e = 0;
    for (; e + 4 <= n; e += 4) {
        const float32x4_t p = vld1q_f32(fp + e);
        vst1q_f32(fp + e, vaddq_f32(vaddq_f32(p, one), vmulq_f32(r, vsubq_f32(vld1q_f32(ref + e), p))));
    }
    // The scalar form finishes the up to three entries left over, and does nothing when n is a
    // multiple of four.
    ec_far_power_Neon4_Scalar(fp + e, ref + e, rate, n - e);
}

namespace {

constexpr float kWeightFloor = 1e-10f;
constexpr float kSmallError = 1e-5f;
constexpr float kMagKeep = 0.9f;
constexpr float kClip = 2.0f;

}  // namespace

// Step size per entry: the estimated residual echo as a share of the error, mixed 0.7 to 0.3 with
// the overall ratio rer and divided by far_reg, which must not be zero. With err 4, echo 10, leak
// 0.5, rer 0.2 and far_reg 2, the residual 5 is cut to 2 and the weight is (1.4 + 0.24) / 8 =
// 0.205.
void ec_step_weight_Neon4_Scalar(const float *err, const float *echo, const float *far_reg, float leak, float rer,
                                 int n, float *weight) {
    for (int e = 0; e < n; ++e) {
        float big_e = err[e] + kWeightFloor;
        float big_r = leak * echo[e];
        // Capping the residual at half the error limits its part of the weight to 0.35 / far_reg.
        // The raise of a tiny error applies only to entries that were not capped; it shrinks their
        // residual's share, since that is then divided by 1e-5 rather than by the tiny error.
        if (big_r > 0.5f * big_e) {
            big_r = 0.5f * big_e;
        } else if (big_e < kSmallError) {
            big_e = kSmallError;
        }
        weight[e] = (0.7f * big_r + 0.3f * rer * big_e) / (big_e * far_reg[e]);
    }
}

void ec_step_weight_Neon4(const float *err, const float *echo, const float *far_reg, float leak, float rer, int n,
                          float *weight) {
    const float32x4_t floor = vdupq_n_f32(kWeightFloor), small = vdupq_n_f32(kSmallError);
    const float32x4_t l = vdupq_n_f32(leak), half = vdupq_n_f32(0.5f), k7 = vdupq_n_f32(0.7f);
    // 0.3 * rer is multiplied first in the scalar form too, so folding it into one constant keeps
    // the rounding.
    const float32x4_t k3 = vdupq_n_f32(0.3f * rer);
    int e = 0;
    // powers and their limits are never negative, so their comparisons go by bit pattern
    for (; e + 4 <= n; e += 4) {
        float32x4_t big_e = vaddq_f32(vld1q_f32(err + e), floor);
        float32x4_t big_r = vmulq_f32(l, vld1q_f32(echo + e));
        const float32x4_t cap = vmulq_f32(half, big_e);
        const uint32x4_t over = ivsimd::GreaterNonNegative(big_r, cap);
        // Clears the lanes already capped, which is the scalar form's else: without it an entry
        // capped against a tiny error would have that error raised as well.
        const uint32x4_t raise = vbicq_u32(ivsimd::GreaterNonNegative(small, big_e), over);
        big_r = vbslq_f32(over, cap, big_r);
        big_e = vbslq_f32(raise, small, big_e);
        const float32x4_t num = vmlaq_f32(vmulq_f32(k7, big_r), k3, big_e);
        vst1q_f32(weight + e, ivsimd::DivLanes(num, vmulq_f32(big_e, vld1q_f32(far_reg + e))));
    }
    ec_step_weight_Neon4_Scalar(err + e, echo + e, far_reg + e, leak, rer, n - e, weight + e);
}

namespace {

// Float offsets of the (real, imaginary) pair of packed power entry e.
inline void PackedPair(int e, int bins, int np, int *re, int *im) {
    if (e == 0) {
        *re = 0;
        *im = 1;
    } else if (e == bins - 1) {
        *re = np - 2;
        *im = np - 1;
    } else {
        *re = 2 + 8 * ((e - 1) / 4) + (e - 1) % 4;
        *im = *re + 4;
    }
}

// Entry e of the clip and weight step.
inline void ClipWeightEntry(const float *mag, const float *mag_avg, float *spec, float *spec_w, const float *weight,
                            int e, int b, int np) {
    // Works on one entry through PackedPair: entry 6, for instance, is lane 1 of group 1, at
    // floats 11 and 15.
    int re, im;
    PackedPair(e, b, np, &re, &im);
    // The average already contains this magnitude. A jump from an average of 1 to a magnitude of
    // 10 gives an average of 1.9, a limit of 3.8 and a scale of 0.38; from an average of zero the
    // scale is 0.2. spec is changed as well as spec_w, while mag keeps the unclipped value.
    if (mag[e] > kClip * mag_avg[e]) {
        const float scale = kClip * mag_avg[e] / mag[e];
        spec[re] *= scale;
        spec[im] *= scale;
    }
    spec_w[re] = spec[re] * weight[e];
    spec_w[im] = spec[im] * weight[e];
}

// The running average of the magnitudes; the last two entries are kept in double.
void AverageTail(const float *mag, float *mag_avg, int from, int b) {
    for (int e = from; e < b - 2; ++e) mag_avg[e] = kMagKeep * mag_avg[e] + (1.0f - kMagKeep) * mag[e];
    // Starts at b - 2, or at from if that is later, so no entry is averaged twice. Both forms end
    // here, which gives the last two entries the same double rounding in each.
    for (int e = b - 2 > from ? b - 2 : from; e < b; ++e)
        mag_avg[e] = static_cast<float>(0.9 * static_cast<double>(mag_avg[e]) + 0.1 * static_cast<double>(mag[e]));
}

}  // namespace

void ec_clip_weight_Neon4_Scalar(const float *err, float *mag, float *mag_avg, float *spec, float *spec_w,
                                 const float *weight, int b, int np) {
    // The floor keeps every magnitude at about 1e-5 or more, so the division by mag[e] in the clip
    // never meets zero.
    for (int e = 0; e < b; ++e) mag[e] = sqrtf(err[e] + kWeightFloor);
    AverageTail(mag, mag_avg, 0, b);
    for (int e = 0; e < b; ++e) ClipWeightEntry(mag, mag_avg, spec, spec_w, weight, e, b, np);
}

void ec_clip_weight_Neon4(const float *err, float *mag, float *mag_avg, float *spec, float *spec_w, const float *weight,
                          int b, int np) {
    const float32x4_t floor = vdupq_n_f32(kWeightFloor);
    int e = 0;
    for (; e + 4 <= b; e += 4) vst1q_f32(mag + e, ivsimd::SqrtLanes(vaddq_f32(vld1q_f32(err + e), floor)));
    for (; e < b; ++e) mag[e] = sqrtf(err[e] + kWeightFloor);
    const float32x4_t keep = vdupq_n_f32(kMagKeep), fresh = vdupq_n_f32(1.0f - kMagKeep), clip = vdupq_n_f32(kClip);
    // Stops short of the last two entries, which AverageTail has to take in double. All averages
    // must be finished before the clip below reads them.
    for (e = 0; e + 4 <= b - 2; e += 4)
        vst1q_f32(mag_avg + e, vmlaq_f32(vmulq_f32(keep, vld1q_f32(mag_avg + e)), fresh, vld1q_f32(mag + e)));
    AverageTail(mag, mag_avg, e, b);
    // entries 1 .. b-2 lie in groups of four real then four imaginary parts
    ClipWeightEntry(mag, mag_avg, spec, spec_w, weight, 0, b, np);
    // Starts at 1 so that a vector of entries matches a group in the spectrum: e = 5 gives float
    // 10, the start of the second group. The last entry is not in a group and is left to the loop
    // after this one.
    for (e = 1; e + 4 <= b - 1; e += 4) {
        float *re = spec + 2 + 2 * (e - 1), *im = re + 4;
        float *wre = spec_w + 2 + 2 * (e - 1), *wim = wre + 4;
        const float32x4_t m = vld1q_f32(mag + e), limit = vmulq_f32(clip, vld1q_f32(mag_avg + e));
        const uint32x4_t over = ivsimd::GreaterNonNegative(m, limit);
        float32x4_t r = vld1q_f32(re), i = vld1q_f32(im);
        // With no lane over its limit the division is skipped and spec needs no store; the
        // weighted copy is written in either case.
        if (ivsimd::AnyLane(over)) {
            const float32x4_t scale = ivsimd::DivLanes(limit, m);
            r = vbslq_f32(over, vmulq_f32(r, scale), r);
            i = vbslq_f32(over, vmulq_f32(i, scale), i);
            vst1q_f32(re, r);
            vst1q_f32(im, i);
        }
        const float32x4_t w = vld1q_f32(weight + e);
        vst1q_f32(wre, vmulq_f32(r, w));
        vst1q_f32(wim, vmulq_f32(i, w));
    }
    for (; e < b; ++e) ClipWeightEntry(mag, mag_avg, spec, spec_w, weight, e, b, np);
}

// Uses another packing than the routines above: float 0 and float n - 1 are real values on their
// own, and between them each bin is a real and imaginary pair. With n = 8 the pairs are floats 1
// and 2, 3 and 4, 5 and 6. n must be even.
int spectral_mul_accum_aec(const double *W, const float *X, float *Y, int n, int blocks) {
    for (int i = 0; i < n; ++i) Y[i] = 0.0f;
    for (int b = 0; b < blocks; ++b) {
        // Products are formed in double, but the sum goes back to float after every block, so the
        // order of the blocks affects the last digits.
        Y[0] = static_cast<float>(Y[0] + static_cast<double>(X[0]) * W[0]);
        for (int m = 1; m < n / 2; ++m) {
            const double xr = X[2 * m - 1], xi = X[2 * m];
            const double wr = W[2 * m - 1], wi = W[2 * m];
            Y[2 * m - 1] = static_cast<float>(Y[2 * m - 1] + (xr * wr - xi * wi));
            Y[2 * m] = static_cast<float>(Y[2 * m] + (xr * wi + xi * wr));
        }
        Y[n - 1] = static_cast<float>(Y[n - 1] + static_cast<double>(X[n - 1]) * W[n - 1]);
        // Spectra and weights advance together by one block of n floats, while Y stays, so all
        // blocks add into the same output.
        X += n;
        W += n;
    }
    return 0;
}
