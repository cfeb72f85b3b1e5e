// The int8 ShuffleNetV2 acoustic decoder; see decoder_cnn_fix.h.
#include "decoder_cnn_fix.h"

#include <string.h>

#include <algorithm>
#include <vector>

#include "ivw_cfg.h"
#include "log/logging.h"

namespace IVW {

namespace {

DecoderBase* make_shufflev2() { return new DecoderCNNFixShuffleV2(); }
DecoderBase* make_cnn_fix() { return new DecoderCNNFix(); }

// Returns null when the allocation fails. decode_imp tests buf_a_ and history_ before it uses
// them.
template <class T>
T* zeroed(int bytes) {
    void* p = aligned_alloc_with_offset(bytes, 16);
    if (p != nullptr) memset(p, 0, static_cast<size_t>(bytes));
    return static_cast<T*>(p);
}

}  // namespace

// set_decoder_maker hands back the maker it replaced, so each slot is filled first and put back
// with a second call if it was taken.
void register_int8_cnn_decoders() {
    // A maker registered before (a test's double) stays.
    DecoderMaker prev = set_decoder_maker(8, make_shufflev2);
    if (prev != nullptr) set_decoder_maker(8, prev);
    prev = set_decoder_maker(5, make_cnn_fix);
    if (prev != nullptr) set_decoder_maker(5, prev);
}

DecoderCNNFixBase::DecoderCNNFixBase()
    : nframe_in_(0),
      nframe_out_(0),
      fea_cap_(0),
      res_(nullptr),
      out_cap_(0),
      buf_a_(nullptr),
      buf_b_(nullptr),
      buf_bytes_(0),
      history_(nullptr),
      checked_(nullptr),
      next_score_row_(0) {}

DecoderCNNFixBase::~DecoderCNNFixBase() {
    aligned_free_with_offset(history_);
    aligned_free_with_offset(buf_a_);
    aligned_free_with_offset(buf_b_);
}

// Clears checked_ before testing, so a model that fails also withdraws an earlier approval. The
// pointer is cast straight to IvwMemResBase, so it must have been made from a pointer to that
// base.
int DecoderCNNFixBase::check_model(const void* model) {
    checked_ = nullptr;
    const CNNMemResFix* res =
        model == nullptr ? nullptr : dynamic_cast<const CNNMemResFix*>(static_cast<const IvwMemResBase*>(model));
    const char* why = res == nullptr ? "not an int8 CNN model" : check_net(res);
    if (why != nullptr) {
        IVW_LOG(ERROR) << "check_model | " << why;
        return -1;
    }
    checked_ = model;
    return 0;
}

// A refused model leaves res_ null, and decode_imp then discards waiting frames instead of
// running.
void DecoderCNNFixBase::start_imp(const void* model) {
    // Only a model that passed check_model is run.
    if (model == nullptr || model != checked_) {
        res_ = nullptr;
        return;
    }
    res_ = dynamic_cast<const CNNMemResFix*>(static_cast<const IvwMemResBase*>(model));
    int need = 0;
    start_net(res_, need);
    try_alloc_mem(need);
}

void DecoderCNNFixBase::try_alloc_mem(int need) {
    const int F = res_->fea_dim;
    if (F != fea_cap_) {
        // The window follows the bound model: the first layer's rows are exactly its features wide.
        fea_cap_ = F;
        aligned_free_with_offset(history_);
        history_ = zeroed<int16_t>(kWindowRows * row_width() * 2);
    }
    // Output rows are padded to a multiple of 8 values: outdim 100 gives 104. This is the stride
    // of the network's output, while score rows are packed at outdim.
    out_cap_ = (res_->outdim + 7) / 8 * 8;
    // out_cap_ * 32 is one block of 8 rows of 4-byte ints. Both buffers get the same size because
    // the layers swap them, so either may hold the window, an intermediate map or the final
    // output.
    const int bytes = std::max(std::max(out_cap_ * 32, need), kWindowRows * row_width() * 2);
    if (bytes > buf_bytes_) {
        aligned_free_with_offset(buf_a_);
        aligned_free_with_offset(buf_b_);
        buf_a_ = zeroed<int8_t>(bytes);
        buf_b_ = zeroed<int8_t>(bytes);
        buf_bytes_ = bytes;
    }
    score_buffer(out_cap_ * 2 * kScoreRows);
}

// Counts a zero rows as input and clears their place in the window. In the warm-up the first call
// clears rows 0 and 1 and sets nframe_in_ to 1; the next call, with a = 8, clears rows 2 to 9.
// Later calls without at_end clear the two context rows again, because the network has overwritten
// buf_a_ by then. Zero rows are not copied to history_.
void DecoderCNNFixBase::pad_zero(int a, int at_end) {
    int16_t* win = reinterpret_cast<int16_t*>(buf_a_);
    const int W = row_width();
    int first;
    if (nframe_in_ <= 8) {
        if (nframe_in_ == 0) memset(win, 0, static_cast<size_t>(W) * 2);
        first = at_end ? kWindowRows - a : static_cast<int>(nframe_in_) + 1;
    } else if (at_end) {
        first = kWindowRows - a;
    } else {
        if (a > 0) memset(win, 0, static_cast<size_t>(W) * 2 * 2);
        first = 2;
    }
    const int rows = std::min(a, kWindowRows - first);
    if (rows > 0 && first >= 0) memset(win + first * W, 0, static_cast<size_t>(rows) * W * 2);
    nframe_in_ += a;
}

// Scales n frames into the window and saves each in history_, since running the network destroys
// the window. With at_end the frames finish on the last row: n = 3 fills rows 7 to 9. Otherwise,
// once past the first rows, they follow the two context rows and start at row 2.
void DecoderCNNFixBase::normalize(const MLPTASK* tasks, int n, int at_end) {
    int16_t* win = reinterpret_cast<int16_t*>(buf_a_);
    const int W = row_width();
    int row;
    if (nframe_in_ <= 8) {
        if (nframe_in_ == 0) memcpy(win, history_, static_cast<size_t>(W) * 2);
        row = at_end ? kWindowRows - 1 - n : static_cast<int>(nframe_in_);
    } else if (at_end) {
        row = kWindowRows - 1 - n;
    } else {
        // The previous block's last two frames give the first layer its time context, also when no
        // frame waits (a flush right after a full block).
        memcpy(win, history_ + 8 * W, static_cast<size_t>(W) * 2 * 2);
        row = 1;
    }
    const int F = res_->fea_dim;
    for (int t = 0; t < n; ++t) {
        ++row;
        ++nframe_in_;
        // A frame whose row falls outside the window is still counted in nframe_in_, but not
        // stored.
        if (row < 0 || row >= kWindowRows) continue;
        int16_t* r = win + row * W;
        int16_t* h = history_ + row * W;
        const int* x = tasks[t].frame;
        r[0] = 0;
        for (int j = 0; j < F; ++j) {
            // Subtracting as unsigned makes an extreme difference wrap instead of being signed
            // overflow, which is undefined.
            const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(x[j]) - static_cast<uint32_t>(res_->mean[j]));
            r[j + 1] = static_cast<int16_t>(fix::wmul(d, res_->var[j]) >> 13);
        }
        for (int j = F + 1; j < W; ++j) r[j] = 0;
        memcpy(h, r, static_cast<size_t>(W) * 2);
    }
}

// in and out are local copies that run_net swaps, so buf_a_ stays the window for the next block.
// Afterwards in holds the result and out is scratch for the softmax. If run_net fails, nothing is
// queued and nframe_out_ does not advance.
void DecoderCNNFixBase::forward(int nout) {
    void* in = buf_a_;
    void* out = buf_b_;
    if (run_net(in, out)) calculate_softmax_pri(static_cast<const int*>(in), static_cast<int*>(out), nout);
}

void DecoderCNNFixBase::calculate_softmax_pri(const int* out, int* tmp, int nout) {
    const CFG_MLP& cfg = CFG_MLP::get_inst();
    const int s = cfg.wmlp_param_nframe_stride < 1 ? 1 : cfg.wmlp_param_nframe_stride;
    const bool softmax = cfg.wmlp_param_do_softmax;
    const int M = res_->outdim;
    // Rows still queued move to the front of the buffer; the block's rows follow them. A reader that
    // left more than the buffer holds loses its oldest rows rather than the buffer its bounds.
    std::vector<const short*> distinct;
    // Each score row is queued s times in succession, so adjacent equal pointers are one row: with
    // s = 3, six entries are two rows.
    for (const short* p : score_queue_)
        if (distinct.empty() || distinct.back() != p) distinct.push_back(p);
    const int room = kScoreRows - std::min(nout, kScoreRows);
    if (static_cast<int>(distinct.size()) > room) {
        const size_t drop = distinct.size() - static_cast<size_t>(room);
        IVW_LOG(ERROR) << "calculate_softmax_pri | score frames left unread, dropped = " << drop;
        for (size_t i = 0; i < drop; ++i)
            while (!score_queue_.empty() && score_queue_.front() == distinct[i]) score_queue_.pop_front();
        distinct.erase(distinct.begin(), distinct.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    // Queued rows lie in the buffer in queue order, so packing from the front does not overwrite a
    // row still to be moved. Queue entries hold raw pointers and must be redirected with each
    // move.
    for (size_t i = 0; i < distinct.size(); ++i) {
        short* to = score_buf_ + static_cast<int64_t>(i) * M;
        if (to != distinct[i]) {
            memmove(to, distinct[i], static_cast<size_t>(M) * 2);
            for (const short*& q : score_queue_)
                if (q == distinct[i]) q = to;
        }
    }
    const int* prior = res_->prior;
    for (int r = 0; r < nout && r < kScoreRows; ++r) {
        const int* row = out + static_cast<int64_t>(r) * out_cap_;
        short* score = score_buf_ + (static_cast<int64_t>(distinct.size()) + r) * M;
        if (softmax) {
            vec_softmax_int_fix(row, out_q(), tmp, M);
            for (int j = 0; j < M; ++j)
                score[j] = static_cast<short>(fix::sat16(static_cast<int64_t>(tmp[j]) + (prior[j] >> 2)));
        } else {
            // The product is taken in 64 bits because an int times 256 can overflow; 128 * 256 =
            // 32768 is already too large for a short.
            for (int j = 0; j < M; ++j) score[j] = static_cast<short>(fix::sat16(static_cast<int64_t>(row[j]) * 256));
        }
        // nframe_out_ is tested before it is incremented, so it is this row's zero-based index,
        // and rows below kWarmUp are counted but not queued.
        if (nframe_out_ > kWarmUp - 1)
            for (int k = 0; k < s; ++k) score_queue_.push_back(score);
        ++nframe_out_;
    }
}

// Trims from the back, keeping the oldest entries: with nframe_ 20 and nread_ 17, three stay for
// the reader.
void DecoderCNNFixBase::drop_undelivered() {
    const int owed = nframe_ > nread_ ? nframe_ - nread_ : 0;
    while (score_queue_.size() > static_cast<size_t>(owed)) score_queue_.pop_back();
}

void DecoderCNNFixBase::decode_imp(int flush) {
    if (res_ == nullptr || buf_a_ == nullptr || history_ == nullptr || score_buf_ == nullptr) {
        ntask_ = 0;
        return;
    }
    const int n = ntask_;
    if (n > 0 && n % 8 == 0) {
        normalize(tasks_, 8, 0);
        forward(8);
        ntask_ = 0;
    } else if (nframe_in_ == 0) {
        // Warm-up: 32 zero rows and the waiting frames; the 32 outputs are dropped, so the first
        // queued score belongs to the first frame.
        pad_zero(1, 0);
        for (int i = 0; i < 3; ++i) {
            pad_zero(8, 0);
            forward(8);
        }
        pad_zero(8 - n, 0);
        normalize(tasks_, n, 1);
        forward(8);
        ntask_ = 0;
    }
    if (!flush) return;
    // After the warm-up the input count leads the output count by one (33 against 32), and full
    // blocks keep that lead. A completed flush removes it, so a second flush returns here.
    if (static_cast<uint64_t>(nframe_in_) <= static_cast<uint64_t>(nframe_out_)) return;
    const int w = ntask_;
    normalize(tasks_, w, 0);
    pad_zero(8 - w, 1);
    forward(8);
    const int64_t d = nframe_in_ - nframe_out_;
    // Splits d - (8 - w) into 8k + r, with the mask keeping r in 0 to 7 even for a negative value.
    // For w = 3 and d = 1 this is -4, so r = 4, k = -1 and the loop is skipped.
    const int64_t r = (d - (8 - w)) & 7;
    const int k = static_cast<int>((d - r - (8 - w)) / 8);
    for (int i = 0; i < k && i < kScoreRows / 8; ++i) {
        pad_zero(8, 0);
        forward(8);
    }
    pad_zero(8, 0);
    forward(static_cast<int>(r));
    // Takes the padding back out so that only real frames stay counted: from 33 with w = 3 the
    // count rises to 49, then drops by 5 + 8 to 36.
    nframe_in_ -= (8 - w) + (k > 0 ? 8LL * k : 0) + 8;
    ntask_ = 0;
    // The padding rows' scores are never read; left queued they would answer the next segment.
    drop_undelivered();
}

// Clearing checked_ means check_model must pass again before the next start.
void DecoderCNNFixBase::stop_imp() {
    reset_imp();
    res_ = nullptr;
    checked_ = nullptr;
    nframe_in_ = nframe_out_ = 0;
}

// history_ must be zeroed because a warm-up with one frame writes only row 9, and the next block
// also reads row 8 as context. Scores still owed to the reader survive.
void DecoderCNNFixBase::reset_imp() {
    if (history_ != nullptr) memset(history_, 0, static_cast<size_t>(kWindowRows) * row_width() * 2);
    nframe_in_ = nframe_out_ = 0;
    reset_net();
    drop_undelivered();
}

}  // namespace IVW

namespace IVW {

DecoderCNNFixShuffleV2::DecoderCNNFixShuffleV2() : conv_(new CNNShuffleV2ConvFunc()) {}
DecoderCNNFixShuffleV2::~DecoderCNNFixShuffleV2() { delete conv_; }

const char* DecoderCNNFixShuffleV2::check_net(const CNNMemResFix* res) {
    return CNNShuffleV2ConvFunc::check(res, res->fea_dim);
}

void DecoderCNNFixShuffleV2::start_net(const CNNMemResFix* res, int& need) {
    conv_->start(res);
    conv_->try_alloc_mem(need, res->fea_dim);
}

// The swap after each unit leaves the newest output in in, whatever the number of units. The units
// advance layer themselves, and the run counts as good only if they end exactly at the model's
// layer count.
bool DecoderCNNFixShuffleV2::run_net(void*& in, void*& out) {
    conv_->reset_index();
    int layer = 0, time = kWindowRows, feat = fea_cap_;
    for (int u = 0; u < CNNShuffleV2ConvFunc::kUnits; ++u) {
        conv_->convolution(in, out, u, layer, time, feat);
        if (time <= 0 || feat <= 0) return false;
        std::swap(in, out);
    }
    return layer == res_->nconv;
}

void DecoderCNNFixShuffleV2::reset_net() { conv_->reset(); }

DecoderCNNFix::DecoderCNNFix() : conv_(new CNNConvFunc()) {}
DecoderCNNFix::~DecoderCNNFix() { delete conv_; }

const char* DecoderCNNFix::check_net(const CNNMemResFix* res) { return CNNConvFunc::check(res); }

void DecoderCNNFix::start_net(const CNNMemResFix* res, int& need) {
    conv_->start(res);
    conv_->try_alloc_mem(need);
}

bool DecoderCNNFix::run_net(void*& in, void*& out) {
    // Rewinds the per-block counters only; the rings keep their time context from block to block
    // until reset_net.
    conv_->reset_index();
    int time = kWindowRows, feat = fea_cap_;
    for (int l = 0; l < res_->nconv; ++l) {
        conv_->convolution(in, out, l, time, feat);
        if (feat <= 0 || time <= 0) return false;
        std::swap(in, out);
    }
    return true;
}

void DecoderCNNFix::reset_net() { conv_->reset(); }

}  // namespace IVW
