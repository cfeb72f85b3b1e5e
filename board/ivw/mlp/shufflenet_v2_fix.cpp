// The int8 ShuffleNetV2 executor; see shufflenet_v2_fix.h. Maps are channel-major (channel, time
// row, feature) unless a step says position-major. Requantisation step c is the step of layer c.
#include "shufflenet_v2_fix.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace IVW {

namespace {

// The records a unit spans are fixed by its kind: one for kEntry, four for kD and kT, two for kS,
// three for kExit. The gaps between neighbours in kFirst must agree with that, as with the kD unit
// at 1 followed by the unit at 5. A change to either table has to be made in both, and in walk,
// which repeats the same arithmetic.
enum Kind { kEntry, kD, kS, kT, kExit };

// Unit kinds and first layer records of the fixed topology.
const Kind kKinds[CNNShuffleV2ConvFunc::kUnits] = {kEntry, kD, kS, kS, kD, kS, kT, kS, kD, kS, kS,   kT,
                                                   kS,     kS, kT, kS, kS, kS, kS, kS, kD, kS, kExit};
const int kFirst[CNNShuffleV2ConvFunc::kUnits] = {0,  1,  5,  7,  9,  13, 15, 19, 21, 25, 27, 29,
                                                  33, 35, 37, 41, 43, 45, 47, 49, 51, 55, 57};

// Output length of a window of k moved by s over n values plus pad2 padding in total, not per
// side. With n = 40, pad2 = 2, k = 3, s = 2, v is 39 and the result 39 / 2 + 1 = 20. A window
// longer than the padded input gives 0, which callers take as "no output".
int out_extent(int n, int pad2, int k, int s) {
    if (s <= 0) return 0;
    const int v = n + pad2 - (k - 1) - 1;
    return v < 0 ? 0 : v / s + 1;
}

// Widened before multiplying, so that two large record fields cannot overflow the size that walk
// compares with.
int64_t weight_count(const CnnLayerFix& l) {
    return static_cast<int64_t>(l.weight_dim0) * static_cast<int64_t>(l.weight_dim1);
}

// True unless the table is a permutation of 0..n-1. hand_over fills chan_ptrs_ through these
// entries: a duplicate would leave another slot holding a stale pointer, and an entry outside the
// range would index past the N slots in use.
bool bad_table(const CnnLayerFix& l, int n) {
    if (l.shuffle_index == nullptr || n <= 0) return true;
    std::vector<char> seen(static_cast<size_t>(n), 0);
    for (int j = 0; j < n; ++j) {
        const int16_t v = fix::ld16(l.shuffle_index, j);
        if (v < 0 || v >= n || seen[static_cast<size_t>(v)]) return true;
        seen[static_cast<size_t>(v)] = 1;
    }
    return false;
}

// Everything the executor needs to know ahead of a block: ring shapes and the largest map.
struct Plan {
    // Ring and slice shapes are indexed by the last layer of the unit that fills them, so the unit
    // starting at layer a reads index a - 1. An entry left at 0 means that no ring or slice
    // belongs to that layer.
    int ring_ch[CNNShuffleV2ConvFunc::kLayers];
    int ring_width[CNNShuffleV2ConvFunc::kLayers];
    int slice_bytes[CNNShuffleV2ConvFunc::kLayers];
    // Largest element count that a step asks for; one size serves the scratch vectors and the
    // caller's buffers alike.
    int64_t max_elems;
};

// Dry run of the whole network: it follows the feature extent and channel counts through the units
// exactly as the executor will, and returns the reason for the first mismatch or nullptr. The unit
// methods do not repeat these tests, so a geometry newly supported there has to be admitted here
// as well. When a reason is returned, p is only partly filled.
const char* walk(const CNNMemResFix* res, int fea_cap, Plan& p) {
    memset(&p, 0, sizeof(p));
    if (res == nullptr) return "no model";
    if (res->nconv != CNNShuffleV2ConvFunc::kLayers) return "the model does not have 60 layer records";
    if (res->qbias == nullptr || res->qweight == nullptr || res->mean == nullptr || res->var == nullptr ||
        res->prior == nullptr)
        return "quantisation or statistics tables missing";
    if (res->fea_dim < 1 || res->fea_dim > fea_cap) return "feature dimension outside the frame";
    const CnnLayerFix* L = res->layers;
    for (int i = 0; i < CNNShuffleV2ConvFunc::kLayers; ++i) {
        if (L[i].weights == nullptr || L[i].bias == nullptr) return "a layer without weights";
        if (L[i].out_ch < 1 || L[i].out_ch > 4096) return "channel count out of range";
        if (L[i].kernel_w < 1 || L[i].kernel_h < 1 || L[i].stride_w < 1 || L[i].stride_h < 1)
            return "zero kernel or stride";
    }
    // Raises the running maximum for one map. For 16 rows of width 42 in 24 channels it is 16 * 42
    // * 24 = 16128 elements.
    auto grow = [&](int64_t rows, int64_t width, int64_t ch) {
        p.max_elems = std::max(p.max_elems, rows * width * ch);
    };
    // State carried from unit to unit: F is the feature extent without padding, ringC the channels
    // waiting in the ring for the next unit, and pass the channels that go round its convolutions.
    int F = fea_cap, ringC = 0, pass = 0;
    for (int u = 0; u < CNNShuffleV2ConvFunc::kUnits; ++u) {
        const int a = kFirst[u];
        switch (kKinds[u]) {
        case kEntry: {
            const CnnLayerFix& l = L[0];
            if (l.kernel_w != 3 || l.kernel_h != 3 || l.pad_h != 1 || l.stride_w != 1 || l.stride_h != 1)
                return "first layer is not a 3x3 stride-1 layer padded by 1";
            if (weight_count(l) < 9LL * l.out_ch || l.out_ch % 8) return "first layer weights";
            ringC = l.out_ch;
            p.ring_ch[0] = ringC;
            p.ring_width[0] = F + 2 * L[1].pad_h;
            grow(16, F + 2, ringC);
            break;
        }
        case kD: {
            const int K = ringC;
            // Both branches read the same K ring channels, hence the same channel count and weight
            // minimum for the two depthwise layers.
            for (int l : {a, a + 2})
                if (L[l].out_ch != K || L[l].kernel_w != 3 || L[l].kernel_h != 3 || weight_count(L[l]) < 9LL * K)
                    return "depthwise layer of a doubling unit";
            // The outputs of the two branches are stacked as channels of one map and handed over
            // with the first branch's T and F, so their strides and padding must agree.
            if (L[a + 2].stride_w != L[a].stride_w || L[a + 2].stride_h != L[a].stride_h ||
                L[a + 2].pad_h != L[a].pad_h)
                return "doubling unit branches differ in geometry";
            const int K1 = L[a + 1].out_ch, K2 = L[a + 3].out_ch;
            if (K % 8 || K1 % 8 || K2 % 8) return "channel counts not in groups of 8";
            if (weight_count(L[a + 1]) < static_cast<int64_t>(K) * K1 ||
                weight_count(L[a + 3]) < static_cast<int64_t>(K) * K2)
                return "pointwise weights";
            grow(16, F + 2 * L[a].pad_h, K);
            F = out_extent(F, 2 * L[a].pad_h, 3, L[a].stride_h);
            const int N = K1 + K2;
            if (bad_table(L[a + 3], N)) return "shuffle table";
            const CnnLayerFix& next = L[a + 4];
            // A depthwise layer has as many outputs as inputs, so the next layer's out_ch tells
            // how many shuffled channels it reads. With K1 = K2 = 24 and R = 24, N is 48: 24
            // channels go into the ring and 24 are passed round the next unit.
            const int R = next.out_ch;
            if (R > N || R % 8) return "split after a doubling unit";
            ringC = R;
            pass = N - R;
            p.ring_ch[a + 3] = R;
            p.ring_width[a + 3] = F + 2 * next.pad_h;
            grow(16, F + 4, N);
            break;
        }
        case kS:
        case kT: {
            // The branch must take exactly the channels that the previous unit put in the ring;
            // the remaining pass channels are joined to its output further down.
            const int B = L[a].slice_point;
            if (B != ringC || L[a].out_ch != B || B % 8) return "split unit branch width";
            const int k = L[a].kernel_w;
            const bool t = kKinds[u] == kT;
            if (L[a].kernel_h != k || (k != 3 && k != 5) || (k == 5 && (L[a].stride_w != 1 || L[a].stride_h != 1)) ||
                (t && k != 3))
                return "unsupported depthwise kernel";
            if (weight_count(L[a]) < static_cast<int64_t>(k) * k * B) return "depthwise weights";
            grow(16, F + 2 * L[a].pad_h, B);
            F = out_extent(F, 2 * L[a].pad_h, k, L[a].stride_h);
            int last = a + 1;
            const int K1 = L[a + 1].out_ch;
            if (weight_count(L[a + 1]) < static_cast<int64_t>(B) * K1 || K1 % 8) return "pointwise weights";
            if (t) {
                const CnnLayerFix& d2 = L[a + 2];
                if (d2.out_ch != K1 || d2.kernel_w != 3 || d2.kernel_h != 3 || weight_count(d2) < 9LL * K1)
                    return "second depthwise layer";
                p.ring_ch[a + 1] = K1;
                p.ring_width[a + 1] = F + 2 * d2.pad_h;
                grow(16, F + 2 * d2.pad_h, K1);
                F = out_extent(F, 2 * d2.pad_h, 3, d2.stride_h);
                if (L[a + 3].out_ch != B || weight_count(L[a + 3]) < static_cast<int64_t>(K1) * B)
                    return "pointwise weights";
                last = a + 3;
                if (L[last].has_pool) {
                    if (res->npool < 1) return "pooling without a pooling record";
                    const CnnLayerFix& pr = L[CNNShuffleV2ConvFunc::kLayers];
                    if (pr.kernel_w > 2 || pr.kernel_h > 3) return "unsupported pooling";
                    // Rounds up, by the same formula as in unit_split_single_depwise_conv: F = 5
                    // without padding and with stride 2 gives (5 + 1) / 2 = 3. The two places must
                    // stay alike.
                    F = (F + 2 * pr.pad_h + pr.stride_h - 1) / pr.stride_h;
                }
            } else if (K1 != B) {
                return "pointwise output of a split unit";
            }
            const int N = B + pass;
            // The executor does not carry pass along but recomputes N from the layer records with
            // this very expression, so a model for which the two differ has to be refused.
            if (N != 2 * std::max(L[a - 1].out_ch, B)) return "split unit channel count";
            if (bad_table(L[last], N)) return "shuffle table";
            // Only a unit with a right context of 1 saves its passed-round channels between
            // blocks; the store is sized for 16 rows and has to be at least as large as what
            // slice_merge is given.
            if (L[a].right_context == 1) p.slice_bytes[a - 1] = 16 * pass * std::max(F, 1);
            const CnnLayerFix& next = L[last + 1];
            grow(16, F + 4, N);
            // Three ways to go on, which the end of unit_split_single_depwise_conv repeats in the
            // same order: the next layer reads all N channels, or it is the exit layer (recognised
            // by pad_w == 0), or it reads the first next.out_ch of them and the rest are passed
            // round.
            if (N == next.out_ch) {
                ringC = N;
                pass = 0;
            } else if (next.pad_w == 0) {
                if (u + 1 != CNNShuffleV2ConvFunc::kUnits - 1) return "a split unit without a ring";
                ringC = 0;
                pass = N;
                // Leaves the switch before the ring shape is recorded, since the exit unit takes
                // its map straight from a buffer.
                break;
            } else {
                ringC = next.out_ch;
                if (ringC > N || ringC % 8) return "split width";
                pass = N - ringC;
            }
            p.ring_ch[last] = ringC;
            p.ring_width[last] = F + 2 * next.pad_h;
            break;
        }
        case kExit: {
            const CnnLayerFix &l0 = L[a], &l1 = L[a + 1], &l2 = L[a + 2];
            const int N = pass;
            // The exit layer is computed as one product over the flattened map, so its kernel has
            // to span the feature axis completely.
            if (l0.kernel_h != F || l0.pad_h != 0) return "exit layer does not cover the features";
            if (weight_count(l0) < static_cast<int64_t>(l0.out_ch) * N * F * l0.kernel_w) return "exit weights";
            // A transposed layer over a single position yields kernel minus padding on each axis.
            // Time comes from the h fields and features from the w fields, the reverse of the
            // other layers.
            const int To = l1.kernel_h - 2 * l1.pad_h, Fo = l1.kernel_w - 2 * l1.pad_w;
            if (To * Fo != 8 || l1.out_ch % 8) return "transposed layer must give 8 positions";
            if (weight_count(l1) < static_cast<int64_t>(l0.out_ch) * l1.out_ch * 8) return "transposed weights";
            // The output kernel works in groups of 8 channels, so the weights must be there for
            // the rounded-up count: an outdim of 61 needs 64.
            const int cap = (res->outdim + 7) / 8 * 8;
            if (l2.out_ch != res->outdim || weight_count(l2) < static_cast<int64_t>(l1.out_ch) * cap)
                return "output layer";
            grow(1, 16, std::max(l1.out_ch, cap) * 8);
            grow(1, l0.kernel_w * F, N);
            break;
        }
        }
        if (F < 1) return "feature extent shrinks to nothing";
    }
    return nullptr;
}

}  // namespace

// Adds the channel's bias to 16-bit sums, shifts and saturates to 8 bits, for Nc channels of S
// values each. A shift below 1 writes nothing at all. When Nc is no multiple of 8 only whole
// groups are written: with Nc = 20, channels 0 to 15 are done and 16 to 19 keep their old
// contents.
void qn_add_bias_fix_short(const int16_t* in, const void* bias, int8_t* out, int shift, int Nc, int S) {
    if (shift < 1 || Nc % 8 != 0) printf("no support\n");
    if (shift < 1) return;
    const int full = Nc / 8 * 8;
    for (int c = 0; c < full; ++c)
        for (int i = 0; i < S; ++i) {
            const int64_t k = static_cast<int64_t>(c) * S + i;
            out[k] = fix::sat8(fix::qshift(fix::wadd(in[k], fix::ld32(bias, c)), shift));
        }
}

CNNShuffleV2ConvFunc::CNNShuffleV2ConvFunc() : res_(nullptr), npool_(0), nq_(0), out_cap_(0) { buildNet(); }

CNNShuffleV2ConvFunc::~CNNShuffleV2ConvFunc() {}

// Runs walk for its verdict alone and drops the plan; no member is touched, so a refused model
// leaves the executor as it was.
const char* CNNShuffleV2ConvFunc::check(const CNNMemResFix* res, int fea_cap) {
    Plan p;
    return walk(res, fea_cap, p);
}

// Turns the kind table into method pointers that convolution can call by unit number.
void CNNShuffleV2ConvFunc::buildNet() {
    for (int u = 0; u < kUnits; ++u) {
        switch (kKinds[u]) {
        case kEntry: units_[u] = &CNNShuffleV2ConvFunc::unit_entry; break;
        case kD: units_[u] = &CNNShuffleV2ConvFunc::unit_double_depwise_conv; break;
        case kS: units_[u] = &CNNShuffleV2ConvFunc::unit_split_single_depwise_conv; break;
        case kT: units_[u] = &CNNShuffleV2ConvFunc::unit_split_twice_depwise_conv; break;
        case kExit: units_[u] = &CNNShuffleV2ConvFunc::unit_exit; break;
        }
    }
}

// Keeps the model by pointer, so it must outlive the use of this object. It has to come before
// try_alloc_mem, which reads res_ and out_cap_. Ring storage from an earlier start is kept and
// only grows later; its contents are cleared by reset, not here.
void CNNShuffleV2ConvFunc::start(const CNNMemResFix* res) {
    res_ = res;
    if (rings_.size() < static_cast<size_t>(kLayers)) {
        rings_.assign(kLayers, CnnLayerBufInfoFix());
        slices_.assign(kLayers, CnnLayerBufInfoFix());
        ring_store_.assign(kLayers, std::vector<int8_t>());
        slice_store_.assign(kLayers, std::vector<int8_t>());
    }
    // Slices saved for another model (or utterance set) must not be merged into this one's blocks.
    for (size_t i = 0; i < slices_.size(); ++i) slices_[i].held_rows = 0;
    out_cap_ = (res->outdim + 7) / 8 * 8;
    buildNet();
}

// Sizes rings, slices and scratch from the plan. Storage only grows, and need is only ever raised,
// so a larger request already in it survives.
void CNNShuffleV2ConvFunc::try_alloc_mem(int& need, int fea_cap) {
    Plan p;
    if (walk(res_, fea_cap, p) != nullptr) return;  // the decoder refused the model at start
    for (int i = 0; i < kLayers; ++i) {
        const size_t bytes = static_cast<size_t>(kRingLen) * p.ring_ch[i] * p.ring_width[i];
        // Growing refills the ring with zeros and may move it, which is why the row pointer is
        // taken again afterwards.
        if (bytes > ring_store_[i].size()) ring_store_[i].assign(bytes, 0);
        rings_[i].rows = ring_store_[i].empty() ? nullptr : ring_store_[i].data();
        rings_[i].capacity = static_cast<int32_t>(ring_store_[i].size());
        rings_[i].ring_len = p.ring_ch[i] > 0 ? kRingLen : 0;
        const size_t sb = static_cast<size_t>(p.slice_bytes[i]);
        if (sb > slice_store_[i].size()) slice_store_[i].assign(sb, 0);
        slices_[i].rows = slice_store_[i].empty() ? nullptr : slice_store_[i].data();
        slices_[i].capacity = static_cast<int32_t>(slice_store_[i].size());
        slices_[i].ring_len = 1;
    }
    const size_t elems = static_cast<size_t>(p.max_elems);
    if (acc_.size() < elems) acc_.assign(elems, 0);
    if (acc2_.size() < elems) acc2_.assign(elems, 0);
    if (dw8_.size() < elems) dw8_.assign(elems, 0);
    if (chan_ptrs_.size() < elems) chan_ptrs_.assign(elems, nullptr);
    // The biases are copied into a zero-filled vector of out_cap_ entries, because the output step
    // reads a bias for the padding channels too: with 61 outputs, entries 61 to 63 stay 0.
    out_bias_.assign(static_cast<size_t>(out_cap_), 0);
    const CnnLayerFix& last = L(kLayers - 1);
    for (int j = 0; j < last.out_ch && j < out_cap_; ++j) out_bias_[static_cast<size_t>(j)] = fix::ld32(last.bias, j);
    // Four bytes per element, the size of the 32-bit sums and scores that unit_exit writes into
    // the buffers it is given.
    const int64_t bytes = p.max_elems * 4;
    if (bytes > need) need = static_cast<int>(bytes);
}

// Forgets the history between utterances. Zeroing the ring contents is needed as well as the
// counters: hold counts context rows on the first block that were never written, and these must
// read as silence-free zeros rather than rows of the previous utterance. Slices are not touched;
// start drops them.
void CNNShuffleV2ConvFunc::reset() {
    for (size_t i = 0; i < rings_.size(); ++i) {
        rings_[i].held_rows = 0;
        rings_[i].next_row = 0;
        std::fill(ring_store_[i].begin(), ring_store_[i].end(), 0);
    }
    std::fill(acc_.begin(), acc_.end(), 0);
    std::fill(acc2_.begin(), acc2_.end(), 0);
    std::fill(dw8_.begin(), dw8_.end(), 0);
}

// Runs one unit. layer, time and feat go in as the state left by the previous unit and come out
// updated, so units must be run in ascending order. A unit number out of range changes nothing.
void CNNShuffleV2ConvFunc::convolution(void* in, void* out, int unit, int& layer, int& time, int& feat) {
    if (unit < 0 || unit >= kUnits) return;
    (this->*units_[unit])(in, out, layer, time, feat);
}

// Right shift that brings the sums of step c to the scale of the next one: input bits plus weight
// bits minus output bits, so 10 + 7 - 9 gives 8. The qbias bytes are read as unsigned. Entry c + 1
// is read from both tables, and callers use up nq_ one step at a time in layer order.
int CNNShuffleV2ConvFunc::shift(int c) const {
    return static_cast<uint8_t>(res_->qbias[c]) + fix::ld32(res_->qweight, c + 1) -
           static_cast<uint8_t>(res_->qbias[c + 1]);
}

// Returns how many older rows the next layer must see before the T new ones, and notes how many to
// keep for the block after. With kernel 3, stride 1 and no right context, d = 2: the first block
// gets m = 2 and the unit reports T + 2 rows. A right context of 1 lowers the first m to 1;
// held_rows then makes it 2 on later blocks. At least one row is always added.
int CNNShuffleV2ConvFunc::hold(CnnLayerBufInfoFix& ring, const CnnLayerFix& next, int T) {
    const int d = next.kernel_w - next.stride_w;
    int m = std::max<int>(ring.held_rows, d - next.right_context);
    if (m < 1) m = 1;
    const int h = std::min(d, T + m);
    ring.held_rows = static_cast<uint16_t>(h < 0 ? 0 : h);
    return m;
}

// Stores one time row of one channel with zero padding on both sides, so the next depthwise layer
// needs no edge handling. act applies the leaky activation on the way; callers pass false for data
// that hand_over has already activated, since a second pass would scale negative values again.
void CNNShuffleV2ConvFunc::write_ring_row(CnnLayerBufInfoFix& ring, int pos, int width, int pad, const int8_t* src,
                                          int F, bool act) {
    int8_t* row = ring.rows + static_cast<int64_t>(pos) * width;
    memset(row, 0, static_cast<size_t>(pad));
    for (int k = 0; k < F; ++k) row[pad + k] = act ? fix::leaky(src[k]) : src[k];
    memset(row + pad + F, 0, static_cast<size_t>(width - pad - F));
}

void CNNShuffleV2ConvFunc::unit_entry(void* in, void* /*out*/, int& layer, int& time, int& feat) {
    const CnnLayerFix& l = L(0);
    // The 3x3 kernel gets no padding in time, so two rows are used up: 10 rows in give 8 out. With
    // too few rows the unit reports T <= 0 and leaves ring, layer and step counter alone.
    const int F = feat, T = time - 2;
    if (F <= 0 || T <= 0) {
        time = T;
        return;
    }
    CnnLayerFix one = l;
    one.in_ch = 1;
    matrix_mul_tmatrix_fix_3x3(static_cast<const int16_t*>(in), l.weights, acc_.data(), F + 2, time, F, T, one);
    // Requantise with leaky activation into the ring of layer 0.
    CnnLayerBufInfoFix& ring = rings_[0];
    const CnnLayerFix& next = L(1);
    const int m = hold(ring, next, T), width = F + 2 * next.pad_h, s = shift(nq_++);
    std::vector<int8_t>& row = dw8_;
    for (int c = 0; c < l.out_ch; ++c) {
        const int32_t b = fix::ld32(l.bias, c);
        for (int j = 0; j < T; ++j) {
            for (int k = 0; k < F; ++k) {
                const int32_t v = fix::qshift(fix::wadd(acc_[(static_cast<size_t>(c) * T + j) * F + k], b), s);
                row[static_cast<size_t>(k)] = fix::sat8(static_cast<int16_t>(v));
            }
            // Each channel owns kRingLen consecutive rows, and the mask wraps the slot inside
            // them, which works only for a ring length that is a power of two.
            write_ring_row(ring, c * kRingLen + ((ring.next_row + j) & (kRingLen - 1)), width, next.pad_h, row.data(),
                           F, true);
        }
    }
    // Advanced once after all channels are written, since every channel must use the same slots.
    ring.next_row = static_cast<uint8_t>((ring.next_row + T) & (kRingLen - 1));
    time = T + m;
    feat = F;
    layer = 1;
}

// One depthwise plus pointwise pair over the gathered map g, giving a channel-major 8-bit map in
// dst without activation. T and F are replaced by the output extent. When that is empty it returns
// false before touching dst or nq_; otherwise it consumes two requantisation steps.
bool CNNShuffleV2ConvFunc::branch(const int8_t* g, int l, int Nc, int& T, int& F, int8_t* dst, bool to_ring) {
    const CnnLayerFix& dw = L(l);
    const CnnLayerFix& pw = L(l + 1);
    const int Fp = F + 2 * dw.pad_h;
    // Features are padded already through the ring's row width, and time takes its context from
    // the ring's older rows, so neither gets padding here.
    const int To = out_extent(T, 0, dw.kernel_w, dw.stride_w), Fo = out_extent(Fp, 0, dw.kernel_h, dw.stride_h);
    if (To <= 0 || Fo <= 0) {
        T = To;
        F = Fo;
        return false;
    }
    CnnLayerFix d = dw;
    d.in_ch = Nc;
    if (dw.kernel_w == 5)
        depwise5x5_s1_v5(g, reinterpret_cast<const int8_t*>(dw.weights), acc_.data(), Nc, Fp, 0, Nc, Fo, To);
    else
        matrix_mul_tmatrix_depwise_fix(g, reinterpret_cast<const int8_t*>(dw.weights), d, Fp, T, Fo, To, acc_.data());
    const int M = To * Fo;
    qn_add_bias_fix_depwise(acc_.data(), dw.bias, dw8_.data(), shift(nq_++), Nc, M);
    CnnLayerFix p = pw;
    p.in_ch = Nc;
    matrix_mul_tmatrix_fix_1x1(dw8_.data(), reinterpret_cast<const int8_t*>(pw.weights), acc_.data(), Fo, To, Fo, To,
                               p);
    const int K = pw.out_ch;
    // The pointwise kernel leaves its sums position-major; they are turned to channel-major
    // because the bias is added per channel and the later steps move whole channels.
    for (int pos = 0; pos < M; ++pos)
        for (int c = 0; c < K; ++c) acc2_[static_cast<size_t>(c) * M + pos] = acc_[static_cast<size_t>(pos) * K + c];
    const int s = shift(nq_++);
    if (to_ring) {
        for (int c = 0; c < K; ++c) {
            const int32_t b = fix::ld32(pw.bias, c);
            for (int pos = 0; pos < M; ++pos) {
                const size_t k = static_cast<size_t>(c) * M + pos;
                dst[k] = fix::sat8(static_cast<int16_t>(fix::qshift(fix::wadd(acc2_[k], b), s)));
            }
        }
    } else {
        qn_add_bias_fix_intIn_charOut_noTrans(acc2_.data(), pw.bias, dst, s, K, M);
    }
    T = To;
    F = Fo;
    return true;
}

// Finishes a unit: activates the first A channels, shuffles all N, writes the first R into the
// ring for the next layer and the others to out. Only A channels are activated because those
// passed round the convolutions were activated when they were made. T grows by the context rows
// that the next unit will read.
void CNNShuffleV2ConvFunc::hand_over(int8_t* data, const CnnLayerFix& cur, const CnnLayerFix& next,
                                     CnnLayerBufInfoFix& ring, int N, int R, int A, int& T, int& F, int8_t* out) {
    const int64_t block = static_cast<int64_t>(T) * F;
    for (int64_t i = 0; i < A * block; ++i) data[i] = fix::leaky(data[i]);
    // Channel j moves to place shuffle_index[j], by pointer rather than by copying. With the table
    // 0, 2, 1, 3 and R = 2, places 0 and 1 hold channels 0 and 2, which go to the ring, while
    // channels 1 and 3 go to out.
    for (int j = 0; j < N; ++j) chan_ptrs_[static_cast<size_t>(fix::ld16(cur.shuffle_index, j))] = data + j * block;
    const int m = hold(ring, next, T), width = F + 2 * next.pad_h;
    for (int p = 0; p < R; ++p)
        for (int j = 0; j < T; ++j)
            write_ring_row(ring, p * kRingLen + ((ring.next_row + j) & (kRingLen - 1)), width, next.pad_h,
                           chan_ptrs_[static_cast<size_t>(p)] + j * F, F, false);
    // Each channel keeps its offset p * block, so the passed-round part starts at R * block, where
    // the next split unit looks for it behind its own B = R channels.
    for (int p = R; p < N; ++p)
        memmove(out + p * block, chan_ptrs_[static_cast<size_t>(p)], static_cast<size_t>(block));
    ring.next_row = static_cast<uint8_t>((ring.next_row + T) & (kRingLen - 1));
    T += m;
}

// Delays the passed-round channels by one block: the first call saves a copy and leaves the data
// as it is, and each later call swaps the block with the one saved before. A missing or too small
// store leaves the data undelayed.
void CNNShuffleV2ConvFunc::slice_merge(int8_t* blocks, CnnLayerBufInfoFix& slice, int channels, int T, int F) {
    const size_t bytes = static_cast<size_t>(channels) * T * F;
    if (slice.rows == nullptr || bytes > static_cast<size_t>(slice.capacity)) return;
    if (slice.held_rows) {
        for (size_t i = 0; i < bytes; ++i) std::swap(blocks[i], slice.rows[i]);
    } else {
        memcpy(slice.rows, blocks, bytes);
        slice.held_rows = 1;
    }
}

void CNNShuffleV2ConvFunc::unit_double_depwise_conv(void* in, void* out, int& layer, int& time, int& feat) {
    const int b = layer;
    CnnLayerBufInfoFix& src = rings_[b - 1];
    const int K = L(b).out_ch;
    int8_t* g = static_cast<int8_t*>(in);
    int8_t* o = static_cast<int8_t*>(out);
    if (time <= 0 || feat <= 0) return;
    const int width = feat + 2 * L(b).pad_h;
    // Gathers the ring into one contiguous map. Both branches read g, so it may not be overwritten
    // before hand_over, which then reuses it for its output.
    transpose_nonconsit_data(src.rows, src.next_row, kRingLen, g, K, time, width);
    int T1 = time, F1 = feat, T2 = time, F2 = feat;
    if (!branch(g, b, K, T1, F1, o)) {
        time = T1;
        feat = F1;
        return;
    }
    const int K1 = L(b + 1).out_ch, K2 = L(b + 3).out_ch;
    // The second branch's K2 channels go right behind the K1 of the first. Its result needs no
    // test, since walk made sure that the geometry is the same as the first branch's.
    branch(g, b + 2, K, T2, F2, o + static_cast<int64_t>(K1) * T1 * F1);
    hand_over(o, L(b + 3), L(b + 4), rings_[b + 3], K1 + K2, L(b + 4).out_ch, K1 + K2, T1, F1, g);
    time = T1;
    feat = F1;
    layer = b + 4;
}

// Serves both split kinds. The branch result fills the first B channels of out; the channels
// passed round are expected there already, behind them, so the caller's two buffers have to change
// roles from unit to unit.
void CNNShuffleV2ConvFunc::unit_split_single_depwise_conv(void* in, void* out, int& layer, int& time, int& feat) {
    const int a = layer;
    // The kind is looked up by layer number, so layer must be the first record of a unit.
    const bool twice = kKinds[std::find(kFirst, kFirst + kUnits, a) - kFirst] == kT;
    const int B = L(a).slice_point;
    CnnLayerBufInfoFix& src = rings_[a - 1];
    int8_t* g = static_cast<int8_t*>(in);
    int8_t* o = static_cast<int8_t*>(out);
    if (time <= 0 || feat <= 0) return;
    transpose_nonconsit_data(src.rows, src.next_row, kRingLen, g, B, time, feat + 2 * L(a).pad_h);
    int T = time, F = feat, last = a + 1;
    if (!twice) {
        if (!branch(g, a, B, T, F, o)) {
            time = T;
            feat = F;
            return;
        }
    } else {
        // Depthwise a and pointwise a + 1 into the ring of a + 1, then depthwise a + 2 over that ring.
        int8_t* mid = g;  // the first pointwise output goes behind the gathered input
        if (!branch(g, a, B, T, F, mid + static_cast<int64_t>(time) * (feat + 2 * L(a).pad_h) * B, true)) {
            time = T;
            feat = F;
            return;
        }
        const int8_t* m8 = mid + static_cast<int64_t>(time) * (feat + 2 * L(a).pad_h) * B;
        const int K1 = L(a + 1).out_ch;
        CnnLayerBufInfoFix& r1 = rings_[a + 1];
        const CnnLayerFix& d2 = L(a + 2);
        const int m = hold(r1, d2, T), width = F + 2 * d2.pad_h;
        for (int c = 0; c < K1; ++c)
            for (int j = 0; j < T; ++j)
                write_ring_row(r1, c * kRingLen + ((r1.next_row + j) & (kRingLen - 1)), width, d2.pad_h,
                               m8 + (static_cast<int64_t>(c) * T + j) * F, F, true);
        r1.next_row = static_cast<uint8_t>((r1.next_row + T) & (kRingLen - 1));
        T += m;
        // g can be overwritten now, because the first pointwise output that lay in it has been
        // copied to the ring.
        transpose_nonconsit_data(r1.rows, r1.next_row, kRingLen, g, K1, T, width);
        if (!branch(g, a + 2, K1, T, F, o)) {
            time = T;
            feat = F;
            return;
        }
        last = a + 3;
        if (L(last).has_pool && npool_ < res_->npool) {
            const CnnLayerFix& pr = L(kLayers + npool_);
            // Pooling goes through g and is copied back, since the following steps expect the
            // branch output at the start of o.
            max_pooling_fix(o, g, B, T, F, pr.kernel_w, pr.kernel_h, pr.pad_w, pr.pad_h, pr.stride_w, pr.stride_h);
            T = (T + 2 * pr.pad_w + pr.stride_w - 1) / pr.stride_w;
            F = (F + 2 * pr.pad_h + pr.stride_h - 1) / pr.stride_h;
            memcpy(o, g, static_cast<size_t>(B) * T * F);
        }
    }
    const int N = 2 * std::max(L(a - 1).out_ch, B);
    const int64_t block = static_cast<int64_t>(T) * F;
    // Has to run before the shuffle, while the passed-round channels still lie together behind the
    // B new ones.
    if (L(a).right_context == 1) slice_merge(o + B * block, slices_[a - 1], N - B, T, F);
    const CnnLayerFix& next = L(last + 1);
    if (N == next.out_ch) {
        hand_over(o, L(last), next, rings_[last], N, N, B, T, F, g);
    } else if (next.pad_w == 0) {
        // Before the exit unit the shuffle is carried out by copying all N channels into g, with
        // no ring and no context rows added, so T stays the bare row count.
        for (int64_t i = 0; i < B * block; ++i) o[i] = fix::leaky(o[i]);
        for (int j = 0; j < N; ++j)
            memcpy(g + fix::ld16(L(last).shuffle_index, j) * block, o + j * block, static_cast<size_t>(block));
    } else {
        hand_over(o, L(last), next, rings_[last], N, next.out_ch, B, T, F, g);
    }
    time = T;
    feat = F;
    layer = last + 1;
}

// Exists so that the unit table has an entry for this kind; the shared method tells the two apart
// by layer number.
void CNNShuffleV2ConvFunc::unit_split_twice_depwise_conv(void* in, void* out, int& layer, int& time, int& feat) {
    unit_split_single_depwise_conv(in, out, layer, time, feat);
}

// Collapses the remaining map to one position, spreads it to 8 and scores each. The map is read
// from out, where the last split unit left it once the buffers have changed roles, and in is free
// to take the 32-bit sums.
void CNNShuffleV2ConvFunc::unit_exit(void* in, void* out, int& layer, int& time, int& feat) {
    const int a = layer;
    const CnnLayerFix &l0 = L(a), &l1 = L(a + 1), &l2 = L(a + 2);
    // The flattened product fits only a map of exactly the kernel's size. Otherwise time comes
    // back as 0, nothing is written and layer does not advance.
    if (time != l0.kernel_w || feat != l0.kernel_h) {
        time = out_extent(time, 0, l0.kernel_w, l0.stride_w);
        feat = out_extent(feat, 0, l0.kernel_h, l0.stride_h);
        if (time > 0 && feat > 0) time = 0;  // a map the exit layer does not cover exactly
        return;
    }
    const int N = 2 * std::max(L(a - 1).out_ch, L(a - 2).slice_point);
    const int K = N * time * feat;
    int8_t* o = static_cast<int8_t*>(out);
    int32_t* i32 = static_cast<int32_t*>(in);
    matrix_mul_tmatrix_1x3_fix_neon(o, reinterpret_cast<const int8_t*>(l0.weights), i32, K, l0.out_ch);
    qn_add_bias_fix_intIn_charOut_noTrans(i32, l0.bias, o, shift(nq_++), l0.out_ch, 1);
    // Transposed layer: a 1 x 1 map spread over its kernel (time from the h fields).
    const int To = l1.kernel_h - 2 * l1.pad_h, Fo = l1.kernel_w - 2 * l1.pad_w, P = To * Fo;
    // The scratch vectors are reused with narrower element types: acc_ holds 16-bit sums twice,
    // first for the transposed layer and then for the output layer, after the first set has been
    // reduced into dw8_.
    int16_t* a16 = reinterpret_cast<int16_t*>(acc_.data());
    matrix_mul_tmatrix_fix(o, reinterpret_cast<const int8_t*>(l1.weights), a16, 0, l0.out_ch, l1.out_ch * P);
    int8_t* d8 = dw8_.data();
    qn_add_bias_fix_short(a16, l1.bias, d8, shift(nq_++), l1.out_ch, P);
    // Output layer over the P = 8 positions.
    int8_t* pm = reinterpret_cast<int8_t*>(acc2_.data());
    for (int p = 0; p < P; ++p)
        for (int c = 0; c < l1.out_ch; ++c) pm[p * l1.out_ch + c] = d8[c * P + p];
    matrix_mul_tmatrix_fix_1x1_out(pm, reinterpret_cast<const int8_t*>(l2.weights), a16, Fo, To, Fo, To, l1.out_ch,
                                   out_cap_);
    // The last layer is not requantised: only its bias is added, and the 32-bit scores go out for
    // out_cap_ channels, padding included. No step is taken from nq_.
    qn_add_bias_fix_shortIn_intout(a16, out_bias_.data(), static_cast<int32_t*>(out), 0, out_cap_);
    time = P;
    feat = 1;
    layer = a + 3;
}

}  // namespace IVW
