/*
 * Turns a plan of speech and quiet frames into repeatable 16-bit noise, writes it to an engine and
 * collects what the writes returned. Feed pairs each code with the frame count before its write,
 * and Reported drops the zero codes. An Engine loads its model slot and empties it again at the
 * end, so engines on one rate share that slot.
 */
#include "metavad_signals.h"

#include <gtest/gtest.h>

#include <algorithm>

FramePlan& FramePlan::Quiet(int frames) {
    speech_.insert(speech_.end(), frames, false);
    return *this;
}

FramePlan& FramePlan::Speech(int frames) {
    speech_.insert(speech_.end(), frames, true);
    return *this;
}

std::vector<uint8_t> FramePlan::Bytes(int loudAmplitude, int quietAmplitude) const {
    std::vector<uint8_t> out;
    uint32_t seed = 5;
    const int blocks = Frames() + 1;
    for (int b = 0; b < blocks; ++b) {
        // Frame k covers blocks k and k + 1, so Quiet(1).Speech(2).Quiet(1) makes only block 2
        // loud, which frames 1 and 2 share.
        const bool here = b < Frames() && speech_[b];
        const bool before = b == 0 ? here : (b - 1 < Frames() && speech_[b - 1]);
        const int amplitude = here && before ? loudAmplitude : quietAmplitude;
        for (int i = 0; i < kShiftSamples; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The 2 x amplitude + 1 possible values centre on zero: 30 gives -30 to 30.
            const int32_t v = static_cast<int32_t>((seed >> 8) % (2u * amplitude + 1u)) - amplitude;
            out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) & 0xFF));
            out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        }
    }
    return out;
}

Engine::Engine(const std::vector<uint8_t>& model, int rateIndex) : rateIndex_(rateIndex) {
    EXPECT_EQ(MetaVadLoadModel(rateIndex, model.data(), static_cast<uint32_t>(model.size())), 0);
    EXPECT_EQ(MetaVadCreate(&p_, rateIndex), 0);
}

Engine::~Engine() {
    if (p_ != nullptr) MetaVadDestroy(p_);
    MetaVadUnloadModel(rateIndex_);
}

std::vector<WriteCode> Feed(MetaVadEngine* e, const std::vector<uint8_t>& bytes, uint32_t chunk) {
    std::vector<WriteCode> codes;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const uint32_t n = static_cast<uint32_t>(std::min<size_t>(chunk, bytes.size() - at));
        const int32_t before = e->nFrame;
        int32_t level = -1;
        const int code = MetaVadWrite(e, bytes.data() + at, n, 0, &level);
        codes.push_back({before, code});
        // Bytes after an end code stay unwritten.
        if (code == META_VAD_END) break;
    }
    return codes;
}

std::vector<WriteCode> Reported(const std::vector<WriteCode>& codes) {
    std::vector<WriteCode> out;
    for (const WriteCode& c : codes)
        if (c.code != 0) out.push_back(c);
    return out;
}
