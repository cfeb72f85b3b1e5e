/*
 * Runs the integer form of the ShuffleNet speaker network: 32-bit feature frames are normalised to
 * 16 bits, pass through 8-bit units with wider sums in between, and leave as a float vector. start
 * binds and checks a resource, copies its keywords and sizes four equal work buffers; flush then
 * runs calculate_ivector on the network the keyword lookup picks. Each unit reads one main buffer
 * and leaves its result in the other, and the caller swaps them. Layers share a pattern: integer
 * sums, add_bias_fix, then cal_bn to scale and narrow. check_net must mirror the units' size
 * arithmetic, because the kernels receive no buffer capacity.
 */
#include "ivector_shuffle_fix.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "int8_kernels.h"
#include "ivector_shuffle.h"
#include "log/logging.h"
#include "vpr_codes.h"
#include "vpr_keywords.h"
#include "vpr_log.h"
#include "vpr_res_bind.h"
#include "vpr_unaligned.h"

namespace IVW {

// The two variants share the code below and differ by these records. The last flag selects the
// 40-value behaviour: 32-bit pointwise sums, exponents read from the resource, pooled sizes that
// round down, and statistics that skip padding frames. The 64-value variant uses fixed exponents
// and pools right after the stem.
const ShuffleFixShape kShuffleFix64 = {64, 17, 3, 66, 258, 16384, false};
const ShuffleFixShape kShuffleFix40 = {40, 14, 7, 42, 326, 10240, true};

namespace {

// Working memory beyond this many bytes per buffer is refused rather than attempted.
const int64_t kMaxBufferBytes = 256LL * 1024 * 1024;
const int kStemInputExponent = 11;

int8_t q8(const int8_t* p, int i) { return p[i]; }

}  // namespace

// Scales y by 2^exponent and narrows it to a signed byte. Positive values are truncated; negative
// ones are lowered by one first, so truncation acts as a floor, except that an exact integer drops
// one further. With exponent 3, 0.3 gives 2.4 and then 2, -0.3 gives -2.4, -3.4 and then -3, and
// -0.25 gives -2, -3 and then -3. NaN becomes 0.
int8_t shuffle_fix_requantise(float y, int exponent, bool relu) {
    float m = ldexpf(y, exponent);
    if (y < 0.0f) m -= 1.0f;
    // Saturate before converting: a float far outside int range has no defined conversion.
    int q = m != m ? 0 : (m >= 128.0f ? 128 : (m <= -129.0f ? -129 : static_cast<int>(m)));
    if (q > 127) q = 127;
    // -128 stays itself and lower values land on it, so results span the full range -128 to 127.
    if (q < -127) q = -128;
    if (relu && q < 0) q = 0;
    return static_cast<int8_t>(q);
}

// Copies C planes of H x W into zeroed planes of (H + 2 ph) x (W + 2 pw). The left margin is one
// column whatever pw is, so the content is centred for pw = 1, which FixWalk::window demands of
// the stem and depthwise records. src and dst must not overlap, since dst is cleared before src is
// read.
template <class T>
void do_padding(const T* src, T* dst, int H, int W, int C, int ph, int pw) {
    const int Hp = H + 2 * ph, Wp = W + 2 * pw;
    memset(dst, 0, sizeof(T) * static_cast<size_t>(C) * Hp * Wp);
    for (int c = 0; c < C; ++c)
        for (int i = 0; i < H; ++i)
            memcpy(dst + (static_cast<size_t>(c) * Hp + ph + i) * Wp + 1, src + (static_cast<size_t>(c) * H + i) * W,
                   sizeof(T) * W);
}

// The bytes serve the depthwise units, the shorts the stem's 16-bit input.
template void do_padding<signed char>(const signed char*, signed char*, int, int, int, int, int);
template void do_padding<short>(const short*, short*, int, int, int, int, int);

template <class T>
void max_pooling_fix_for_vpr(const T* src, T* dst, unsigned C, unsigned H, unsigned W, int kh, int kw, int ph, int pw,
                             int sh, int sw) {
    // Stride 1 yields H + 2 ph rows whatever the kernel; any other stride halves, rounding down.
    // With W = 5, sw = 2, pw = 0 and kw = 2 the windows are columns 0-1 and 2-3, and column 4 is
    // dropped.
    const int Ho = sh == 1 ? static_cast<int>(H) + 2 * ph : static_cast<int>(H) / 2;
    const int Wo = sw == 1 ? static_cast<int>(W) + 2 * pw : static_cast<int>(W) / 2;
    for (unsigned c = 0; c < C; ++c)
        for (int i = 0; i < Ho; ++i) {
            const int r0 = std::max(i * sh - ph, 0), r1 = std::min(i * sh - ph + kh, static_cast<int>(H));
            for (int j = 0; j < Wo; ++j) {
                const int c0 = std::max(j * sw - pw, 0), c1 = std::min(j * sw - pw + kw, static_cast<int>(W));
                const int R = r1 - r0, K = c1 - c0;
                // Windows are clipped to the source, so margins add no zeros to the maximum and a
                // wholly negative window stays negative. Clipped shapes of 1 x 1 to 1 x 3, 2 x 1
                // and 2 x 2 are evaluated; an empty or larger one writes 0.
                const bool shaped = (R == 1 && K >= 1 && K <= 3) || (R == 2 && (K == 1 || K == 2));
                T m = 0;
                if (shaped) {
                    m = src[(static_cast<size_t>(c) * H + r0) * W + c0];
                    for (int r = r0; r < r1; ++r)
                        for (int s = c0; s < c1; ++s) m = std::max(m, src[(static_cast<size_t>(c) * H + r) * W + s]);
                }
                dst[(static_cast<size_t>(c) * Ho + i) * Wo + j] = m;
            }
        }
}

template void max_pooling_fix_for_vpr<signed char>(const signed char*, signed char*, unsigned, unsigned, unsigned, int,
                                                   int, int, int, int, int);

namespace {

// Interleaves the two halves: with C = 4, planes 0 1 2 3 come out as 0 2 1 3. src and dst must be
// separate buffers.
void shuffle_bytes(const signed char* src, signed char* dst, int C, int H, int W) {
    const size_t plane = static_cast<size_t>(H) * W;
    for (int i = 0; i < C / 2; ++i) {
        memcpy(dst + 2 * i * plane, src + i * plane, plane);
        memcpy(dst + (2 * i + 1) * plane, src + (C / 2 + i) * plane, plane);
    }
}

// ---- the shape walk -----------------------------------------------------------------------------

struct FixWalk {
    const CnnVectorShuffleFixRes& n;
    const ShuffleFixShape& s;
    // Largest byte count asked of a single buffer so far. The work buffers share one size, so the
    // maximum is kept and not a sum.
    int64_t bytes = 0;
    // Pooling records consumed so far. They follow the convolution records in layer[], and the
    // units take them in the same order through nPoolIdx_.
    int pools = 0;

    void need(int64_t b) { bytes = std::max(bytes, b); }
    bool arrays(const VprShuffleFixLayer& y, int64_t weights) const {
        return y.pWeight != nullptr && y.pBias != nullptr && y.pBnWeight != nullptr && y.pBnBias != nullptr &&
               y.nInChannel > 0 && y.nOutChannel > 0 && static_cast<int64_t>(y.nWeightRow) * y.nWeightCol >= weights;
    }
    // A stem or depthwise window: kernelRows x 3, stride 1, content one column in (horizontal pad 1).
    bool window(const VprShuffleFixLayer& y, int64_t H, int64_t W, int64_t& Ho, int64_t& Wo) const {
        if (y.nKernelRow != s.kernelRows || y.nKernelCol != 3 || y.nStrideRow != 1 || y.nStrideCol != 1 ||
            y.nPadCol != 1 || y.nPadRow < 0)
            return false;
        // With 3 kernel rows a row padding of 1 keeps the height (H + 2 - 3 + 1 = H); 7 rows need
        // a padding of 3. The width is kept because the kernel is 3 wide and the column padding is
        // 1.
        Ho = H + 2 * y.nPadRow - y.nKernelRow + 1;
        Wo = W;
        return Ho >= 1;
    }
    bool pointwise(const VprShuffleFixLayer& dw, const VprShuffleFixLayer& pw) const {
        // The product takes its channel counts from the depthwise record before it.
        return pw.nKernelRow == 1 && pw.nKernelCol == 1 && pw.nInChannel == dw.nInChannel &&
               pw.nOutChannel == dw.nOutChannel && arrays(pw, int64_t(pw.nOutChannel) * pw.nInChannel);
    }
    bool depthwise(const VprShuffleFixLayer& y, int64_t C) const {
        return y.nInChannel == C && y.nOutChannel == C && arrays(y, C * y.nKernelRow * 3);
    }
    // The next pooling record turns H x W into what the unit then assumes.
    bool pooled(int64_t& H, int64_t& W, bool stem) {
        const int r = n.nConvNum + pools;
        if (pools >= n.nPoolNum || r >= kShuffleMaxRecords) return false;
        const VprShuffleFixLayer& p = n.layer[r];
        if (p.nKernelRow <= 0 || p.nKernelCol <= 0 || p.nStrideRow <= 0 || p.nStrideCol <= 0 || p.nPadRow < 0 ||
            p.nPadCol < 0)
            return false;
        ++pools;
        int64_t Ho, Wo, h2, w2;
        // Ho x Wo is what the pooling writes, h2 x w2 what the unit carries on with. Sizes round
        // up for 64 values and down for 40, as in pool(). With 40 values the unit halves W
        // whatever the stride, so a record with column stride 1 gives Wo >= W and is refused
        // below.
        if (!s.fb40) {
            Ho = (H + 2 * p.nPadRow + p.nStrideRow - 1) / p.nStrideRow;
            Wo = (W + 2 * p.nPadCol + p.nStrideCol - 1) / p.nStrideCol;
            if (stem) {
                h2 = H;
                w2 = W / 2;
            } else {
                w2 = Wo;
                h2 = p.nStrideRow != 1 ? Ho : H;
            }
        } else {
            Ho = p.nStrideRow == 1 ? H + 2 * p.nPadRow : H / 2;
            Wo = p.nStrideCol == 1 ? W + 2 * p.nPadCol : W / 2;
            w2 = W / 2;
            h2 = p.nStrideRow != 1 ? H / 2 : H;
        }
        // The sizes the unit carries on must be those the pooling wrote.
        if (Ho != h2 || Wo != w2 || Wo <= 0 || Ho <= 0) return false;
        H = h2;
        W = w2;
        return true;
    }
};

}  // namespace

// Walks the records at the largest frame count and returns false at the first mismatch; shorter
// spans need no more room. bytes is the need of one buffer and stays 0 when the records are
// refused before the walk ends.
bool Vpr_ShuffleV2_fix_base::check_net(const CnnVectorShuffleFixRes& net, const ShuffleFixShape& s, size_t& bytes) {
    bytes = 0;
    if (net.nConvNum != kShuffleNetLayers || net.nPoolNum < 0 || net.nDim <= 0 || net.pMean == nullptr ||
        net.pVar == nullptr || net.pQBias == nullptr || net.pQWeight == nullptr)
        return false;
    // Only the 40-value variant reads these two exponent tables, in in_exp, out_exp and the
    // statistics.
    if (s.fb40 && (net.pQOut == nullptr || net.pQfc == nullptr)) return false;
    FixWalk k{net, s};
    int64_t H = kShuffleFixMaxFrames, W = s.width, C;
    k.need(4 * H * W);
    // Stem: 16-bit weights, one input plane.
    const VprShuffleFixLayer& st = net.layer[0];
    int64_t Ho, Wo;
    if (st.nInChannel != 1 || !k.window(st, H, W, Ho, Wo) || !k.arrays(st, int64_t(st.nOutChannel) * 3 * st.nKernelRow))
        return false;
    k.need(2 * (H + 2 * st.nPadRow) * (W + 2));
    C = st.nOutChannel;
    k.need(4 * C * Ho * Wo);
    H = Ho;
    W = Wo;
    if (!s.fb40 && !k.pooled(H, W, true)) return false;
    // l reaches 49 after the stages: 1 stem record, 4 x 4 downsampling records and 16 basic units
    // of 2 records. The transposed convolution and the two connected layers complete the 52
    // checked above.
    int l = 1;
    const int stages[4] = {2, 4, 8, 2};
    for (int g = 0; g < 4; ++g) {
        const VprShuffleFixLayer* y = &net.layer[l];
        int64_t H1, W1, H2, W2;
        if (!k.depthwise(y[0], C) || !k.window(y[0], H, W, H1, W1) || !k.pointwise(y[0], y[1])) return false;
        if (!k.depthwise(y[2], C) || !k.window(y[2], H, W, H2, W2) || !k.pointwise(y[2], y[3])) return false;
        // Both branches read the one padded input.
        if (y[2].nPadRow != y[0].nPadRow || H1 != H2 || y[1].nOutChannel != y[3].nOutChannel) return false;
        k.need((C + 2) * (H + 2 * y[0].nPadRow) * (W + 2));
        k.need(4 * C * H1 * W1);
        // Sized as if branch one's bytes were followed by branch two's 32-bit sums in one buffer.
        // The unit builds branch two in pTmp_, so this is an upper bound.
        k.need(y[1].nOutChannel * H1 * W1 + 4 * y[3].nOutChannel * H1 * W1);
        C = 2 * y[3].nOutChannel;
        H = H1;
        W = W1;
        l += 4;
        for (int b = 0; b < stages[g]; ++b) {
            y = &net.layer[l];
            const int64_t half = C / 2;
            int64_t Hb, Wb;
            // The processed half must come back with the size and channel count it had, because it
            // is placed next to the untouched half and shuffled with it.
            if (C % 2 != 0 || !k.depthwise(y[0], half) || !k.window(y[0], H, W, Hb, Wb) || !k.pointwise(y[0], y[1]) ||
                Hb != H || Wb != W)
                return false;
            k.need(half * (H + 2 * y[0].nPadRow) * (W + 2));
            k.need(half * H * W + 4 * half * H * W);
            k.need(C * H * W);
            if (y[1].bShortcutSource && !k.pooled(H, W, false)) return false;
            l += 2;
        }
    }
    // Transposed convolution: whole blocks of eight input channels, a record that doubles the positions.
    const VprShuffleFixLayer& d = net.layer[l];
    const bool cols = d.nKernelRow == 1 && d.nKernelCol == 2 && d.nStrideRow == 1 && d.nStrideCol == 2;
    const bool rows = d.nKernelRow == 2 && d.nKernelCol == 1 && d.nStrideRow == 2 && d.nStrideCol == 1;
    if (d.nInChannel != C || C % 8 != 0 || d.nPadRow != 0 || d.nPadCol != 0 || !(cols || rows) ||
        !k.arrays(d, 2LL * d.nOutChannel * d.nInChannel))
        return false;
    // The three needs are the transposed input bytes, the 16-bit sums and the 32-bit biased sums,
    // the last two over 2 N positions.
    const int64_t N = H * W;
    k.need(N * C);
    k.need(2 * 2 * N * d.nOutChannel);
    k.need(4 * 2 * N * d.nOutChannel);
    C = d.nOutChannel;
    ++l;
    const VprShuffleFixLayer& f0 = net.layer[l];
    const VprShuffleFixLayer& f1 = net.layer[l + 1];
    // The first connected layer takes 2 C inputs, a mean and a deviation per channel. nDim may not
    // exceed the last layer's outputs, since calculate_ivector copies nDim floats from them.
    if (f0.nInChannel != 2 * C || !k.arrays(f0, int64_t(f0.nOutChannel) * f0.nInChannel) ||
        f1.nInChannel != f0.nOutChannel || !k.arrays(f1, int64_t(f1.nOutChannel) * f1.nInChannel) ||
        net.nDim > f1.nOutChannel)
        return false;
    k.need(4 * std::max<int64_t>(2 * C, std::max(f0.nOutChannel, f1.nOutChannel)));
    bytes = static_cast<size_t>(k.bytes);
    return k.bytes <= kMaxBufferBytes;
}

// Creates the keyword table but no work buffers, which wait for the first start. A non-null cfg is
// overwritten with CFG_VPR::get_inst() here and again in stop.
Vpr_ShuffleV2_fix_base::Vpr_ShuffleV2_fix_base(CFG_VPR* cfg, const ShuffleFixShape& shape)
    : shape_(shape), pCfg_(cfg), pKwNet_(new KeywordNet()), nBufCap_(shape.initialCap) {
    for (int& u : units_) u = kUnitNone;
    pKwNet_->arc_count = -1;
    pKwNet_->label_count = -1;
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
}

// The keyword entries go before the KeywordNet that holds them.
Vpr_ShuffleV2_fix_base::~Vpr_ShuffleV2_fix_base() {
    release_net();
    delete pKwNet_;
    delete[] pBufA_;
    delete[] pBufB_;
    delete[] pCol_;
    delete[] pTmp_;
}

void Vpr_ShuffleV2_fix_base::release_net() { release_keyword_entries(*pKwNet_); }

// Pointers and sizes are references: a unit may swap in and out, but it must leave its result in
// out and advance layer past its own records. kUnitNone, which fills the table until start, ends
// in kVprNoResource.
int Vpr_ShuffleV2_fix_base::run_unit(int unit, signed char*& in, signed char*& out, int& layer, int& H, int& W) {
    switch (unit) {
    case kUnitStem: return unit_pure_conv(in, out, layer, H, W);
    case kUnitDownsample: return unit_double_depwise_conv(in, out, layer, H, W);
    case kUnitBasic: return unit_split_single_depwise_conv(in, out, layer, H, W);
    case kUnitDeconv: return unit_deconv(in, out, layer, H, W);
    case kUnitStatistics: return unit_fullyconnect(in, out, layer, H, W);
    default: return kVprNoResource;
    }
}

int Vpr_ShuffleV2_fix_base::start(const IVW_VPR_SET* list, int count) {
    pNet_ = nullptr;
    // check_net is handed over as the test a network must pass, so the units can rely on its shape
    // rules without checking again.
    const int ret = bind_keyword_model(list, count, kShuffleVectorFix, pRes_, [this](const CnnVectorShuffleFixRes& n) {
        size_t bytes;
        return check_net(n, shape_, bytes);
    });
    if (ret != 0) return ret;
    const int K = pRes_->nKeywordNum;
    // Entries of an earlier start are released before the new ones are copied, otherwise a second
    // start without a stop would leak them. A failed binding returns above and leaves them for
    // stop or the destructor.
    release_net();
    copy_keyword_entries(*pKwNet_, pRes_->pKeyword, K, list, count);
    shuffle_unit_sequence(units_);
    return try_malloc_mem();
}

// Sizes the buffers for the most demanding network of the resource, so flush can switch between
// networks without allocating. need and nBufCap_ count 4-byte elements, while walk counts bytes.
int Vpr_ShuffleV2_fix_base::try_malloc_mem() {
    int64_t need = 0, walk = 0;
    size_t stem = 0;
    for (int k = 0; pRes_ != nullptr && k < pRes_->nKeywordNum; ++k) {
        const CnnVectorShuffleFixRes& m = pRes_->res[k];
        int64_t c = shape_.bound;
        for (int l = 0; l < std::min<int>(m.nLayerNum, kShuffleMaxRecords); ++l) {
            need = std::max<int64_t>(need, int64_t(std::max(m.layer[l].nOutChannel, 0)) * c * shape_.rows);
            // c is a running bound that halves at each record followed by a pooling, as the planes
            // after it are smaller.
            if (m.layer[l].bShortcutSource) c /= 2;
        }
        // The rule above assumes a network that pools early; the walk is what the units really write.
        size_t bytes = 0;
        check_net(m, shape_, bytes);
        walk = std::max<int64_t>(walk, static_cast<int64_t>(bytes));
        const VprShuffleFixLayer& s = m.layer[0];
        stem = std::max(stem, static_cast<size_t>(s.nOutChannel) * s.nInChannel * s.nKernelRow * s.nKernelCol);
    }
    // Bytes become 4-byte elements, rounded up: 10 bytes need 3. The cap is in elements too, 256
    // MiB / 4 = 67108864.
    need = std::min<int64_t>(std::max(need, (walk + 3) / 4), kMaxBufferBytes / 4);
    // Buffers grow but never shrink, and they outlive stop. The first start allocates at least the
    // variant's initial capacity even if the networks need less.
    if (need > nBufCap_ || pBufA_ == nullptr) {
        need = std::max<int64_t>(need, nBufCap_);
        delete[] pBufA_;
        delete[] pBufB_;
        delete[] pCol_;
        delete[] pTmp_;
        pBufA_ = new signed char[4 * need]();
        pBufB_ = new signed char[4 * need]();
        pCol_ = new signed char[4 * need]();
        pTmp_ = new signed char[4 * need]();
        nBufCap_ = static_cast<int>(need);
    }
    // Room for the aligned copy of the stem weights that unit_pure_conv makes on each pass.
    if (stemW_.size() < stem) stemW_.assign(stem, 0);
    return 0;
}

// Drops the keyword entries and the borrowed resource but keeps the work buffers for the next
// start. With pRes_ null, flush does nothing.
int Vpr_ShuffleV2_fix_base::stop() {
    release_net();
    pRes_ = nullptr;
    if (pCfg_ != nullptr) *pCfg_ = CFG_VPR::get_inst();
    return 0;
}

int Vpr_ShuffleV2_fix_base::get_dim() { return keyword_model_dim(pRes_); }

int Vpr_ShuffleV2_fix_base::get_keyword_info(int k, const char** name, float& threshold) {
    return keyword_model_info(pRes_, k, name, threshold);
}

int Vpr_ShuffleV2_fix_base::flush(const VprLPCC* features, const char* keyword, int len, int begin, int end, int& index,
                                  float* out) {
    // Without a bound resource the call succeeds and writes nothing. This test comes first, so
    // null features or out are reported only while a resource is bound.
    if (pRes_ == nullptr) return 0;
    if (out == nullptr || features == nullptr) return WVPR_ERROR_INVALID_PARA;
    const ShuffleFixModel& r = *pRes_;
    return run_keyword_networks(r.pKeyword, r.nKeywordNum, *pKwNet_, keyword, len, index,
                                "WARNING: VPR RES is NOT found for ", true, [&](int m) {
                                    pNet_ = &r.res[m];
                                    return calculate_ivector(features, m, 0, begin, end, pNet_, out);
                                });
}

// Fills pBufA_ with one row of width 32-bit values per frame and sets nFrame_. Returns false when
// no frame is left, for example when the whole span lies below the oldest frame kept.
bool Vpr_ShuffleV2_fix_base::buildInput(const VprLPCC* features, int b, int e) {
    if (b >= e) return false;
    const int W = shape_.width;
    const int dim = std::min<int>(W, static_cast<int>(features->get_fb_dim()));
    // A span starting below the ring's oldest frame reads from the oldest one kept.
    b = std::max(b, features->get_fb_begin());
    // A longer span keeps its first kShuffleFixMaxFrames frames, the size the buffers were walked
    // for. With b = 10, e = 100 and the oldest frame at 30, 70 frames are read.
    nFrame_ = std::min(std::max(e - b, 0), kShuffleFixMaxFrames);
    int32_t* dst = reinterpret_cast<int32_t*>(pBufA_);
    for (int f = 0; f < nFrame_; ++f) {
        int32_t* row = dst + static_cast<size_t>(f) * W;
        const float* src = features->get_fb_at(b + f);
        memset(row, 0, W * sizeof(int32_t));
        // The bits are copied, not converted: the feature slots must already hold 32-bit integers,
        // although they are typed as float. A frame without data stays zero, as do columns beyond
        // the feature dimension.
        if (src != nullptr) memcpy(row, src, dim * sizeof(int32_t));
    }
    return nFrame_ > 0;
}

// Computes (x - mean) * scale >> shift per value. x and y may be the same buffer, as normalize
// uses it, provided the loops run upwards.
void shuffle_fix_normalise(const int32_t* x, short* y, int frames, int D, const int32_t* mean, const int32_t* scale,
                           int shift) {
    // Element i of the 16-bit rows lies at or below element i of the 32-bit frames: read before written.
    for (int f = 0; f < frames; ++f)
        for (int j = 0; j < D; ++j) {
            int32_t v;
            memcpy(&v, x + static_cast<size_t>(f) * D + j, sizeof v);
            // The subtraction is done unsigned so that an overflow wraps instead of being
            // undefined.
            const int32_t diff =
                static_cast<int32_t>(static_cast<uint32_t>(v) - static_cast<uint32_t>(unaligned_at(mean, j)));
            const int32_t t = fix::wmul(diff, unaligned_at(scale, j));
            // The low 16 bits are kept without saturation, so a shifted value of 40000 would
            // become -25536. Mean, scale and shift must keep real data in range.
            const short out = static_cast<short>(static_cast<uint16_t>(t >> shift));
            memcpy(y + static_cast<size_t>(f) * D + j, &out, sizeof out);
        }
}

void Vpr_ShuffleV2_fix_base::normalize(const CnnVectorShuffleFixRes* net) {
    shuffle_fix_normalise(reinterpret_cast<const int32_t*>(pBufA_), reinterpret_cast<short*>(pBufA_), nFrame_,
                          shape_.width, net->pMean, net->pVar, shape_.shift);
}

// Exponent of the bytes cal_bn writes for layer l: a stored byte q stands for q / 2^exponent. The
// first connected layer, L - 2, has its exponent in pQfc[1], the same entry in_exp gives for layer
// L - 1.
int Vpr_ShuffleV2_fix_base::out_exp(const CnnVectorShuffleFixRes* net, int l) const {
    const int L = net->nConvNum;
    if (!shape_.fb40) return 8;
    return l == L - 2 ? q8(net->pQfc, 1) : q8(net->pQOut, l);
}

// Exponent of the values layer l multiplies. The first connected layer reads the pooled
// statistics, which unit_fullyconnect rescales to 9 or pQfc[0], so it cannot take the exponent of
// the record before it.
int Vpr_ShuffleV2_fix_base::in_exp(int l) const {
    const int L = pNet_->nConvNum;
    if (l == 0) return kStemInputExponent;
    if (!shape_.fb40) return l == L - 2 ? 9 : 8;
    if (l == L - 2) return q8(pNet_->pQfc, 0);
    if (l == L - 1) return q8(pNet_->pQfc, 1);
    return q8(pNet_->pQOut, l - 1);
}

template <class A>
void Vpr_ShuffleV2_fix_base::add_bias_fix(const A* acc, int l, const CnnVectorShuffleFixRes* net, int C, int P, int k,
                                          int* out) {
    const VprShuffleFixLayer& y = net->layer[l];
    // The accumulator takes the bias's exponent; a negative step shifts right instead.
    const int d = l == 0 ? 0 : q8(net->pQBias, l) - unaligned_at(net->pQWeight, l) - k;
    for (int c = 0; c < C; ++c) {
        const int32_t b = unaligned_at(y.pBias, c);
        const A* a = acc + static_cast<size_t>(c) * P;
        int* o = out + static_cast<size_t>(c) * P;
        for (int i = 0; i < P; ++i) o[i] = fix::wadd(b, fix::qshift(static_cast<int32_t>(a[i]), -d));
    }
}

// Converts P biased sums per channel in place: r removes the bias exponent, then the channel's
// gain and offset apply. The last layer leaves floats in the same 32-bit slots; other layers leave
// packed bytes at the start of x.
void Vpr_ShuffleV2_fix_base::cal_bn(int* x, int l, int P, const CnnVectorShuffleFixRes* net) {
    const VprShuffleFixLayer& y = net->layer[l];
    const int L = net->nConvNum;
    const float r = static_cast<float>(1.0 / ldexp(1.0, q8(net->pQBias, l)));
    const bool last = l == L - 1;
    // With 52 records, even indices are the stem, the pointwise layers and the first connected
    // layer; L - 3 = 49 is the transposed convolution. Depthwise layers have odd indices and keep
    // negative values.
    const bool relu = l % 2 == 0 || l == L - 3;
    const int E = last ? 0 : out_exp(net, l);
    signed char* b8 = reinterpret_cast<signed char*>(x);
    float* f32 = reinterpret_cast<float*>(x);
    for (int c = 0; c < y.nOutChannel; ++c) {
        const float g = unaligned_at(y.pBnWeight, c), beta = unaligned_at(y.pBnBias, c);
        for (int i = 0; i < P; ++i) {
            const size_t e = static_cast<size_t>(c) * P + i;
            const float v = beta + g * (static_cast<float>(x[e]) * r);
            // Each element is read before its narrower result is stored at or below it.
            if (last)
                f32[e] = v;
            else
                b8[e] = shuffle_fix_requantise(v, E, relu);
        }
    }
}

// Expects input already padded by do_padding, and writes raw 32-bit sums. The caller still has to
// run add_bias_fix and cal_bn.
void Vpr_ShuffleV2_fix_base::depthwise(const signed char* padded, int l, int H, int W, int Ho, int Wo, int* out) {
    const VprShuffleFixLayer& y = pNet_->layer[l];
    const unsigned pc = W + 2 * y.nPadCol, pr = H + 2 * y.nPadRow;
    if (shape_.kernelRows == 3)
        cnn_convdw3x3s1_8bit(padded, y.pWeight, pc, pr, Wo, Ho, y.nOutChannel, out);
    else
        cnn_convdw3x7s1_8bit(padded, y.pWeight, pc, pr, Wo, Ho, y.nOutChannel, out);
}

// One pointwise layer from bytes to bytes. in and out may be the same buffer, because the product
// goes to scratch in full before out is written; scratch must be separate from both.
void Vpr_ShuffleV2_fix_base::pointwise_bias(const signed char* in, int dw, int l, int H, int W, void* scratch,
                                            int* out) {
    const VprShuffleFixLayer* rec = &pNet_->layer[dw];
    const int C = rec->nOutChannel, P = H * W;
    // The scratch type selects the kernel overload: 32-bit sums for 40 values, 16-bit sums for 64.
    if (shape_.fb40) {
        int* acc = static_cast<int*>(scratch);
        calc_neon_cnn_kernel1x1_char(in, pNet_->layer[l].pWeight, rec, H, W, H, W, acc);
        add_bias_fix(acc, l, pNet_, C, P, in_exp(l), out);
    } else {
        short* acc = static_cast<short*>(scratch);
        calc_neon_cnn_kernel1x1_char(in, pNet_->layer[l].pWeight, rec, H, W, H, W, acc);
        add_bias_fix(acc, l, pNet_, C, P, in_exp(l), out);
    }
    cal_bn(out, l, P, pNet_);
}

// Takes the next pooling record and updates H and W after the kernel has used the old ones. The
// new sizes must follow FixWalk::pooled, or later units would index the planes wrongly.
void Vpr_ShuffleV2_fix_base::pool(const signed char* in, signed char* out, int C, int& H, int& W) {
    const VprShuffleFixLayer& p = pNet_->layer[pNet_->nConvNum + nPoolIdx_];
    ++nPoolIdx_;
    if (shape_.fb40) {
        max_pooling_fix_for_vpr<signed char>(in, out, C, H, W, p.nKernelRow, p.nKernelCol, p.nPadRow, p.nPadCol,
                                             p.nStrideRow, p.nStrideCol);
        W /= 2;
        if (p.nStrideRow != 1) H /= 2;
    } else {
        max_pooling_fix(reinterpret_cast<const int8_t*>(in), reinterpret_cast<int8_t*>(out), C, H, W, p.nKernelRow,
                        p.nKernelCol, p.nPadRow, p.nPadCol, p.nStrideRow, p.nStrideCol);
        W = (W + 2 * p.nPadCol + p.nStrideCol - 1) / p.nStrideCol;
        if (p.nStrideRow != 1) H = (H + 2 * p.nPadRow + p.nStrideRow - 1) / p.nStrideRow;
    }
}

// Stem convolution. Once the input is padded into pCol_, in is free and serves as a work buffer.
int Vpr_ShuffleV2_fix_base::unit_pure_conv(signed char*& in, signed char*& out, int& layer, int& H, int& W) {
    const VprShuffleFixLayer& y = pNet_->layer[layer];
    const int Ho = H + 2 * y.nPadRow - y.nKernelRow + 1, Wo = W + 2 * y.nPadCol - y.nKernelCol + 1;
    short* padded = reinterpret_cast<short*>(pCol_);
    do_padding<short>(reinterpret_cast<const short*>(in), padded, H, W, y.nInChannel, y.nPadRow, y.nPadCol);
    // The stem's 16-bit weights may sit at an odd address of the resource block.
    const size_t nw = static_cast<size_t>(y.nOutChannel) * y.nInChannel * y.nKernelRow * y.nKernelCol;
    memcpy(stemW_.data(), y.pWeight, nw * sizeof(short));
    const int pc = W + 2 * y.nPadCol, pr = H + 2 * y.nPadRow;
    // 64 values: sums in out, biased into in, pooled back into out; 40 values: sums in in, biased into out.
    int* acc = reinterpret_cast<int*>(shape_.fb40 ? in : out);
    int* biased = reinterpret_cast<int*>(shape_.fb40 ? out : in);
    if (shape_.kernelRows == 3)
        calc_neon_cnn_kernel3x3_short(padded, stemW_.data(), &y, pc, pr, Wo, Ho, acc);
    else
        calc_neon_cnn_kernel3x7_short(padded, stemW_.data(), &y, pc, pr, Wo, Ho, acc);
    add_bias_fix(acc, layer, pNet_, y.nOutChannel, Ho * Wo, kStemInputExponent, biased);
    cal_bn(biased, layer, Ho * Wo, pNet_);
    if (!shape_.fb40) {
        // The 64-value member pools straight after the stem: H' rows, half the columns.
        const VprShuffleFixLayer& p = pNet_->layer[pNet_->nConvNum + nPoolIdx_];
        ++nPoolIdx_;
        max_pooling_fix(reinterpret_cast<const int8_t*>(in), reinterpret_cast<int8_t*>(out), y.nOutChannel, Ho, Wo,
                        p.nKernelRow, p.nKernelCol, p.nPadRow, p.nPadCol, p.nStrideRow, p.nStrideCol);
        H = Ho;
        W = Wo / 2;
    } else {
        H = Ho;
        W = Wo;
    }
    ++layer;
    return 0;
}

// Downsampling unit: two depthwise and pointwise branches over the same input, joined and shuffled
// into twice the branch's channels. It consumes four records.
int Vpr_ShuffleV2_fix_base::unit_double_depwise_conv(signed char*& in, signed char*& out, int& layer, int& H, int& W) {
    const VprShuffleFixLayer* y = &pNet_->layer[layer];
    const int l = layer;
    const int H1 = H + 2 * y[0].nPadRow - y[0].nKernelRow + 1, W1 = W;
    const int P = H1 * W1;
    do_padding<signed char>(in, pCol_, H, W, y[0].nInChannel, y[0].nPadRow, y[0].nPadCol);
    // Branch 1.
    depthwise(pCol_, l, H, W, H1, W1, reinterpret_cast<int*>(in));
    add_bias_fix(reinterpret_cast<const int*>(in), l, pNet_, y[0].nOutChannel, P, in_exp(l),
                 reinterpret_cast<int*>(out));
    cal_bn(reinterpret_cast<int*>(out), l, P, pNet_);
    pointwise_bias(out, l, l + 1, H1, W1, in, reinterpret_cast<int*>(out));
    const size_t n1 = static_cast<size_t>(y[1].nOutChannel) * P;
    // Branch 2 from the same padded input.
    depthwise(pCol_, l + 2, H, W, H1, W1, reinterpret_cast<int*>(in));
    add_bias_fix(reinterpret_cast<const int*>(in), l + 2, pNet_, y[2].nOutChannel, P, in_exp(l + 2),
                 reinterpret_cast<int*>(pCol_));
    cal_bn(reinterpret_cast<int*>(pCol_), l + 2, P, pNet_);
    // out + n1 need not be 4-byte aligned: the branch is requantised in pTmp_ and placed.
    int* b2 = reinterpret_cast<int*>(pTmp_);
    pointwise_bias(pCol_, l + 2, l + 3, H1, W1, in, b2);
    memcpy(out + n1, b2, static_cast<size_t>(y[3].nOutChannel) * P);
    H = H1;
    W = W1;
    // The shuffle cannot run in place and writes into in, so the pointers are swapped to hand the
    // result over as out.
    shuffle_bytes(out, in, 2 * y[3].nOutChannel, H, W);
    std::swap(in, out);
    layer += 4;
    return 0;
}

// Basic unit: the first half of the channels is convolved and the second half passes unchanged.
// With channels 0 1 2 3 and results 0' 1', out holds 2 3 0' 1' and the shuffle gives 2 0' 3 1'.
int Vpr_ShuffleV2_fix_base::unit_split_single_depwise_conv(signed char*& in, signed char*& out, int& layer, int& H,
                                                           int& W) {
    const VprShuffleFixLayer* y = &pNet_->layer[layer];
    const int l = layer;
    const int half = y[0].nOutChannel, P = H * W;
    do_padding<signed char>(in, out, H, W, y[0].nInChannel, y[0].nPadRow, y[0].nPadCol);
    int* acc = reinterpret_cast<int*>(pCol_);
    depthwise(out, l, H, W, H, W, acc);
    // The branch is requantised in pTmp_ (out + half P need not be 4-byte aligned), then placed
    // behind the kept half.
    int* br = reinterpret_cast<int*>(pTmp_);
    add_bias_fix(acc, l, pNet_, half, P, in_exp(l), br);
    cal_bn(br, l, P, pNet_);
    pointwise_bias(pTmp_, l, l + 1, H, W, acc, br);
    signed char* branch8 = out + static_cast<size_t>(half) * P;
    memcpy(branch8, br, static_cast<size_t>(y[1].nOutChannel) * P);
    // The untouched half must be copied before the shuffle, which overwrites in.
    memcpy(out, in + static_cast<size_t>(y[1].nInChannel) * P, static_cast<size_t>(y[1].nInChannel) * P);
    const int C = 2 * y[1].nOutChannel;
    shuffle_bytes(out, in, C, H, W);
    layer += 2;
    // The shuffled planes are in in. Without pooling a swap makes them the result; with pooling,
    // pool() writes the result into out and no swap is needed.
    if (!y[1].bShortcutSource) {
        std::swap(in, out);
        return 0;
    }
    pool(in, out, C, H, W);
    return 0;
}

int Vpr_ShuffleV2_fix_base::unit_deconv(signed char*& in, signed char*& out, int& layer, int& H, int& W) {
    const VprShuffleFixLayer& y = pNet_->layer[layer];
    const int Cin = y.nInChannel, Cout = y.nOutChannel, N = H * W;
    // Planes are turned into one run of Cin bytes per position, so each dot product reads
    // contiguous memory.
    for (int c = 0; c < Cin; ++c)
        for (int j = 0; j < N; ++j) out[static_cast<size_t>(j) * Cin + c] = in[static_cast<size_t>(c) * N + j];
    short* acc = reinterpret_cast<short*>(pCol_);
    // Weight rows are the output pairs and a dot product runs over the input channels.
    decov2x1_int8(out, y.pWeight, acc, N, 2 * Cout, Cin);
    // A 1 x 2 kernel with stride 1 x 2 gives H = (H - 1) + 1 and W = 2 (W - 1) + 2, that is, the
    // same rows and twice the columns. The 2 x 1 record doubles the rows instead.
    H = y.nStrideRow * (H - 1) - 2 * y.nPadRow + y.nKernelRow;
    W = y.nStrideCol * (W - 1) - 2 * y.nPadCol + y.nKernelCol;
    const int P = H * W;
    add_bias_fix(acc, layer, pNet_, Cout, P, in_exp(layer), reinterpret_cast<int*>(out));
    cal_bn(reinterpret_cast<int*>(out), layer, P, pNet_);
    ++layer;
    return 0;
}

// Reduces each channel to its mean and deviation over the positions, then applies the two
// connected layers. The result in out is float, and H and W are left alone because no unit
// follows.
int Vpr_ShuffleV2_fix_base::unit_fullyconnect(signed char*& in, signed char*& out, int& layer, int& H, int& W) {
    const int L = pNet_->nConvNum;
    const int C = pNet_->layer[layer - 1].nOutChannel, N = H * W;
    // The padding is cut at both ends of the position run: with N = 50 and 5 padding frames,
    // positions 5 to 44 count. A run too short for this fails with kVprNoFrames.
    const int pad = shape_.fb40 && pCfg_ != nullptr ? std::max(pCfg_->wvpr_param_nPaddingFrame, 0) : 0;
    const int first = pad, count = N - 2 * pad;
    if (count <= 0) return vpr_fail("calculate_ivector| no frame for the statistics", kVprNoFrames);
    const int Es = shape_.fb40 ? q8(pNet_->pQfc, 0) : 9;
    // Moves the statistics from the exponent of the transposed convolution's output to that of the
    // connected layer. With 64 values the shift is 9 - 8 = 1, so a mean of 20.3 is stored as 40.
    const int shift = Es - out_exp(pNet_, L - 3);
    const float n = static_cast<float>(count);
    for (int c = 0; c < C; ++c) {
        const signed char* x = in + static_cast<size_t>(c) * N + first;
        int64_t s = 0;
        for (int i = 0; i < count; ++i) s += x[i];
        const float mu = static_cast<float>(static_cast<double>(s) / count);
        float v = 0.0f;
        for (int i = 0; i < count; ++i) v += (x[i] - mu) * (x[i] - mu);
        const float sd = sqrtf(v / n);
        out[c] = shuffle_fix_requantise(mu, shift, false);
        out[C + c] = shuffle_fix_requantise(sd, shift, false);
    }
    // The statistics are already in out, so in can now take the sums of both layers.
    int* acc = reinterpret_cast<int*>(in);
    int* mid = reinterpret_cast<int*>(pCol_);
    const VprShuffleFixLayer& f0 = pNet_->layer[layer];
    const VprShuffleFixLayer& f1 = pNet_->layer[layer + 1];
    calc_neon_cnn_kernel1x1_char_2(out, f0.pWeight, &f0, 1, 1, 1, 1, acc);
    add_bias_fix(acc, layer, pNet_, f0.nOutChannel, 1, in_exp(layer), mid);
    cal_bn(mid, layer, 1, pNet_);
    calc_neon_cnn_kernel1x1_char_2(reinterpret_cast<signed char*>(mid), f1.pWeight, &f1, 1, 1, 1, 1, acc);
    add_bias_fix(acc, layer + 1, pNet_, f1.nOutChannel, 1, in_exp(layer + 1), reinterpret_cast<int*>(out));
    cal_bn(reinterpret_cast<int*>(out), layer + 1, 1, pNet_);
    layer += 2;
    return 0;
}

// One pass over frames [b, e). An empty span returns before out is touched; a later failure leaves
// nDim zeros there.
int Vpr_ShuffleV2_fix_base::calculate_ivector(const VprLPCC* features, int, int, int b, int e,
                                              const CnnVectorShuffleFixRes* net, float* out) {
    if (b >= e) return vpr_fail("calculate_ivector| Fea Stack is Null", kVprNoFrames);
    // The units and exponent helpers read the network from pNet_, so it must be set before any of
    // them runs.
    pNet_ = net;
    const int D = net->nDim;
    for (int j = 0; j < D; ++j) out[j] = 0.0f;
    if (!buildInput(features, b, e)) return vpr_fail("calculate_ivector| Fea Stack is Null", kVprNoFrames);
    normalize(net);
    int H = nFrame_, W = shape_.width, layer = 0;
    // The units advance this index, so each pass has to restart at the first pooling record.
    nPoolIdx_ = 0;
    signed char* in = pBufA_;
    signed char* o = pBufB_;
    for (int u = 0; u < kShuffleUnits; ++u) {
        const int ret = run_unit(units_[u], in, o, layer, H, W);
        if (ret != 0) return ret;
        // The result of a unit becomes the input of the next one, so after the loop the final
        // floats are in in.
        std::swap(in, o);
    }
    memcpy(out, in, static_cast<size_t>(D) * sizeof(float));
    return 0;
}

}  // namespace IVW
