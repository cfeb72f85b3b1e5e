/* IVW::wVprMlpBase: a float DNN classifier of one speaker attribute (age group or gender) over the
 * PLP frames of a keyword span, run on batches of 8 frames; its class scores are a running
 * prior-divided average over every span flushed since start. Driven by the thread of its voiceprint
 * instance; the model resource is borrowed from the resource manager. */
#ifndef IVW_VPR_MLP_H
#define IVW_VPR_MLP_H

#include "resloader_ivw_mlp.h"
#include "vpr_lpcc.h"
#include "wvpr_api.h"

namespace IVW {

const int kVprMlpBatch = 8;
/* Classes a classifier may have: the label table holds three per attribute. */
const int kVprMlpMaxClasses = 3;
const int kVprMlpMaxLayers = 16;

/* out[f][n] = sum over k ascending of in[f][k] * w[n][k], for the 8 rows f and n < N; in is 8 rows of
 * K, w N rows of K, out 8 rows of N. */
template <typename T, typename W>
void matrix_mul_tmatrix_8frame(const T* in, const W* w, T* out, int K, int N);
/* out[f][n] = in[f][n] + bias[n] for rows rows of N values; in place allowed. */
template <typename T>
void matrix_add_vec_8frame(const T* in, const T* bias, T* out, int rows, int N);
/* out = 1 / (1 + e^-in) over rows rows of N values; in place allowed. */
template <typename T>
void sigmoid_float_8frame(const T* in, T* out, int rows, int N);

class wVprMlpBase {
public:
    wVprMlpBase();
    ~wVprMlpBase();

    /* Binds the one record's float DNN model: 0; 90002 started, 90006 null record, 90005 count not
     * 1, 90008 a model that is not a float DNN or whose shapes do not hold, 90010 more classes than
     * the label table or the last layer has. */
    int start(const IVW_VPR_SET* record, int count);
    /* Adds the span held in the PLP ring of lpcc to the running average: 0; 90003 not started,
     * 90004 null front-end. */
    int flush(const VprLPCC* lpcc);
    /* A started classifier returns to the all-zero state (buffers freed): 0; else 90003. */
    int reset();
    /* The owner's stop: counters and class arrays cleared, not started: 0; else 90003. */
    int stop();
    int get_out_dim() const { return nOutDim_; }
    const float* get_out_fea() const { return pfOut_; }
    bool is_started() const { return bStart_ != 0; }

    /* Input rows 0..count-1 of the batch: frames first..first+count-1, each with its context
     * (clamped to the PLP ring), normalised, zero-padded to the input width. */
    void normalize(int first, int count);
    /* The network over the batch; adds the softmax of rows 0..count-1 to the class scores. */
    void forward(int count);

private:
    wVprMlpBase(const wVprMlpBase&);
    wVprMlpBase& operator=(const wVprMlpBase&);

    static int check_model(const DNNMemResIvw* m);
    const float* run_network();
    void free_all();

    int nOutDim_;
    int nFeaDim_;
    int nBufDim_;
    float* pfOut_;
    float* pfAccum_;
    float* pfBufA_;
    float* pfBufB_;
    const DNNMemResIvw* pRes_;
    const VprLPCC* pLpcc_;
    float fTotal_;
    int bStart_;
};

}  // namespace IVW

#endif
