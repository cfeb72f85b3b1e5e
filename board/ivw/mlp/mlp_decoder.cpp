// Network decoder base, aligned buffers and the maker table; see mlp_decoder.h.
#include "mlp_decoder.h"

#include <stdint.h>
#include <stdlib.h>

#include "ivw_cfg.h"

namespace IVW {

namespace {
// Kinds 0-8; 1 never has a decoder.
DecoderMaker g_makers[9];
}  // namespace

void* aligned_alloc_with_offset(int bytes, int align) {
    if (bytes < 0 || align < 1 || align > 128) return nullptr;
    unsigned char* raw = static_cast<unsigned char*>(malloc(static_cast<size_t>(bytes) + static_cast<size_t>(align)));
    if (raw == nullptr) return nullptr;
    // Adding the full align before masking leaves p 1 to align bytes past raw, so the byte before
    // p lies inside the block and the distance fits in one byte. With align 32, a raw address
    // ending in 0x10 gives distance 16; an already aligned one gives 32, not 0.
    uintptr_t a =
        (reinterpret_cast<uintptr_t>(raw) + static_cast<uintptr_t>(align)) & ~static_cast<uintptr_t>(align - 1);
    unsigned char* p = reinterpret_cast<unsigned char*>(a);
    p[-1] = static_cast<unsigned char>(p - raw);
    return p;
}

void aligned_free_with_offset(void* p) {
    if (p == nullptr) return;
    unsigned char* q = static_cast<unsigned char*>(p);
    free(q - q[-1]);
}

DecoderBase::DecoderBase() : ntask_(0), nframe_(0), nread_(0), score_buf_(nullptr), score_buf_size_(0) {}

DecoderBase::~DecoderBase() { aligned_free_with_offset(score_buf_); }

short* DecoderBase::score_buffer(int bytes) {
    if (bytes <= score_buf_size_) return score_buf_;
    void* p = aligned_alloc_with_offset(bytes, 32);
    if (p == nullptr) return nullptr;
    // The old block goes only once the new one exists, so a failed growth keeps buffer and size.
    // Growth invalidates frame pointers still queued into the old block.
    aligned_free_with_offset(score_buf_);
    score_buf_ = static_cast<short*>(p);
    score_buf_size_ = bytes;
    return score_buf_;
}

void DecoderBase::queue_score(const short* frame) {
    int stride = CFG_MLP::get_inst().wmlp_param_nframe_stride;
    if (stride < 1) stride = 1;
    // Queues the pointer, not a copy: at stride 3 one frame fills three entries and must stay
    // valid until the last is read.
    for (int i = 0; i < stride; ++i) score_queue_.push_back(frame);
}

DecoderBase* make_decoder(int mlp_type) {
    if (mlp_type < 0 || mlp_type > 8 || mlp_type == 1 || g_makers[mlp_type] == nullptr) return nullptr;
    return g_makers[mlp_type]();
}

// A null result means either a refused kind or no previous maker.
DecoderMaker set_decoder_maker(int mlp_type, DecoderMaker maker) {
    if (mlp_type < 0 || mlp_type > 8 || mlp_type == 1) return nullptr;
    DecoderMaker old = g_makers[mlp_type];
    g_makers[mlp_type] = maker;
    return old;
}

}  // namespace IVW
