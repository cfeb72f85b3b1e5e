/* IVW::VprLPCC: the feature store of one voiceprint instance. It keeps the newest 512 filter-bank
 * frames by absolute frame number and, at a wake-up, prepares them for the configured speaker
 * model: 39-dimensional PLP frames for the i-vector model (kind 0), or in-place mean (and
 * variance) normalisation of the stored frames for the network models (kinds 1-6). The kind is
 * read from the module settings (CFG_VPR) at every push and build_plp. One thread, no lock. */
#ifndef IVW_VPR_LPCC_H
#define IVW_VPR_LPCC_H

#include "util/circleVec.h"

namespace IVW {

const int kVprRingSize = 512;
const int kPlpDim = 39;
const int kPlpBands = 24;
const int kPlpPoints = 26;
const int kPlpOrder = 12;

/* Perceptual band weights (the 25th entry is not used by the chain). */
extern const float p_Mel_Feq24[25];
extern const float TRANSFORM_DELTA_COEF[2];
extern const float TRANSFORM_EXP_DIM_DELTA_COEF[2];
extern const float TRANSFORM_EXP_DIM_ACC_COEF[2];

class VprLPCC {
public:
    /* fbDim: values per filter-bank frame (24 for kind 0, 40 for 1, 2, 3, 6, 64 for 4, 5). */
    explicit VprLPCC(unsigned fbDim);
    ~VprLPCC();

    /* Appends a copy of one frame of fbDim 32-bit values (floats for kind 0, Q14 integers for the
     * others, converted to float for kinds 1, 2, 4); a full ring drops its oldest frame first. */
    void push(const float* frame);
    int get_fb_begin() const { return vFb_.front_pos(); }
    int get_fb_end() const { return vFb_.end_pos(); }
    unsigned get_fb_dim() const { return nFbDim_; }
    /* Frame number i of the filter-bank ring (the ring's clamping rule); null when it is empty. */
    float* get_fb_at(int i) const;

    /* Prepares the features of frames [begin, end) for the configured model: 0, or
     * WVPR_ERROR_INVALID_PARA when a network kind finds no frame. */
    int build_plp(int begin, int end);
    int get_plp_begin() const { return vPlp_.front_pos(); }
    int get_plp_end() const { return vPlp_.end_pos(); }
    /* The 39 floats of PLP frame i (clamped as the ring does); null when there is none. */
    const float* get_plp_at(int i) const;

    /* Mean subtraction over the PLP frames held, dimensions 0..dim-1, in place: 0, or
     * WVPR_ERROR_INVALID_PARA when there is none. */
    int normalize_plp(int dim) { return normalize<float, float>(vPlp_, dim); }

    /* Empties the PLP ring; the filter-bank frames stay. */
    void reset();
    /* Empties both rings; frame numbers restart at 0. */
    void stop();
    void pop_one_frame();

    /* Mean subtraction over every frame of ring, dimensions 0..dim-1, in place. */
    template <typename T, typename V>
    static int normalize(FixSizeVec<float*> ring, int dim);
    /* Mean and variance normalisation to Q14 z-scores over every frame of ring, in place; V = int
     * treats the values as 32-bit integers. */
    template <typename T, typename V>
    static int normalize_mvn(FixSizeVec<float*> ring, int dim);

    /* The PLP chain, one step each (exposed for the reference checks). */
    void filterbank_to_aspec(float* fb, float* aspec) const;
    void matrix_IDFT(const float* aspec, float* autocorr) const;
    static float Durbin(const float* autocorr, float* lpc);
    static void LPC_to_Cepstrum(const float* lpc, float* cep);
    /* One static PLP frame from one filter-bank frame; false when the prediction error is not
     * positive (the static part is then zeros). */
    bool aspec_to_LPCep(float* fb, float* plp) const;

private:
    VprLPCC(const VprLPCC&);
    VprLPCC& operator=(const VprLPCC&);

    void init_IDFT();
    void init_cepswin();
    void build_static_plp(int begin, int end);
    void build_dynamic_plp();
    void delta(int source, int target, const float coef[2]);

    FixSizeVec<float*> vFb_;
    unsigned nFbDim_;
    float fIdft_[kPlpOrder + 1][kPlpPoints];
    float fCepsWin_[kPlpOrder];
    FixSizeVec<float*> vPlp_;
    FixElementMemPool<float>* pFbPool_;
    FixElementMemPool<float>* pPlpPool_;
    int nPlpDim_;
};

}  // namespace IVW

#endif
