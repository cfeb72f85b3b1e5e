// The scorer's scripted decoder; see scripted_decoder.h.
#include "scripted_decoder.h"

namespace ivw_test {

ScriptedDecoder* ScriptedDecoder::last = nullptr;

IVW::DecoderBase* ScriptedDecoder::make() {
    last = new ScriptedDecoder();
    return last;
}

// Asks for 256 slots of 2 shorts, 1024 bytes with 2-byte shorts, and rewinds to slot 0; decode_imp
// refuses to run before this.
void ScriptedDecoder::start_imp(const void* m) {
    model = m;
    started = true;
    next_slot = 0;
    score_buffer(kSlots * kOutDim * static_cast<int>(sizeof(short)));
}

void ScriptedDecoder::run_block(int count) {
    for (int i = 0; i < count; ++i) {
        // Needs at least one queued task, or the index becomes -1. With 2 tasks and a count of 4,
        // the indices run 0, 1, 1, 1.
        const IVW::MLPTASK& t = tasks_[i < ntask_ ? i : ntask_ - 1];
        short* out = score_buf_ + kOutDim * next_slot;
        // Slot 255 wraps to 0, so a frame's storage is overwritten 256 frames later.
        next_slot = (next_slot + 1) % kSlots;
        out[0] = static_cast<short>(t.frame[0]);
        out[1] = static_cast<short>(t.task_id);
        queue_score(out);
    }
    ntask_ = 0;
}

void ScriptedDecoder::decode_imp(int flush) {
    if (!started) {
        ++misuse;
        return;
    }
    if (ntask_ >= kBlock) {
        run_block(kBlock);
    } else if (flush && ntask_ > 0) {
        run_block(kBlock);  // the padding makes surplus frames
    }
    if (ntask_ >= kBlock) ++misuse;
}

void ScriptedDecoder::stop_imp() {
    started = false;
    model = nullptr;
}

ScriptedDecoders::ScriptedDecoders() {
    for (int t = 0; t <= 8; ++t) old_[t] = IVW::set_decoder_maker(t, &ScriptedDecoder::make);
}

ScriptedDecoders::~ScriptedDecoders() {
    // Puts back the makers saved at construction, so nested instances must end in reverse order.
    for (int t = 0; t <= 8; ++t) IVW::set_decoder_maker(t, old_[t]);
}

}  // namespace ivw_test
