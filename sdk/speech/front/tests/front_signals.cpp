/*
 * Appends noise and tones to a sample list, turns samples into low-byte-first PCM, and owns a
 * front-end instance that is destroyed before its work buffer is released. RunVad hands frames
 * straight to the VAD inside that instance, past the PCM ring, and Reported filters the results.
 */
#include "front_signals.h"

#include <cmath>
#include <cstring>

Signal& Signal::Quiet(int frames, int amplitude) {
    for (int i = 0; i < frames * kShift; ++i) {
        seed_ = seed_ * 1664525u + 1013904223u;
        // The low 8 bits of this kind of generator repeat with short periods, so they are shifted
        // out. Amplitude 64 gives a remainder of 0..128, hence samples of -64..64.
        samples_.push_back(
            static_cast<int16_t>(static_cast<int32_t>((seed_ >> 8) % (2u * amplitude + 1u)) - amplitude));
    }
    return *this;
}

Signal& Signal::Loud(int frames, int amplitude) { return Tone(frames, 1000.0, amplitude); }

Signal& Signal::Tone(int frames, double hz, int amplitude) {
    const double pi = 3.14159265358979323846;
    // The phase restarts at zero on each call, so two parts of the same tone join smoothly only if
    // the first ends on a whole period.
    for (int i = 0; i < frames * kShift; ++i) {
        samples_.push_back(static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * pi * hz * i / 16000.0))));
    }
    return *this;
}

std::vector<uint8_t> Signal::Bytes() const {
    std::vector<uint8_t> out;
    for (int16_t s : samples_) {
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) & 0xFF));
        out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return out;
}

Front::Front(int32_t rate) : buffer_(URVO_FIX_FRONT_WORK_BUFFER_BYTES) {
    ivUserSys sys{buffer_.data(), static_cast<ivSize>(buffer_.size())};
    if (UrvoXELUFixFrontCreate(&p_, &sys, rate) != 0) p_ = nullptr;
}

Front::~Front() {
    if (p_) UrvoXELUFixFrontDestroy(p_);
}

std::vector<FrameCode> RunVad(Front& front, const std::vector<int16_t>& pcm) {
    std::vector<FrameCode> out;
    uint8_t bytes[512];
    // A frame needs its full 256 samples: 416 samples give two frames, 415 give one, and the tail
    // is left out.
    for (size_t k = 0; k * kShift + 256 <= pcm.size(); ++k) {
        for (int i = 0; i < 256; ++i) {
            const uint16_t v = static_cast<uint16_t>(pcm[k * kShift + i]);
            bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
            bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
        }
        int32_t start = -1, end = -1, noise = 0;
        const int code = FixXELUVADProcessOneFrameData(&front->tVAD, bytes, 512, &start, &end, &noise);
        out.push_back({static_cast<int>(k), code, start, end});
    }
    return out;
}

std::vector<FrameCode> Reported(const std::vector<FrameCode>& codes) {
    std::vector<FrameCode> out;
    for (const FrameCode& c : codes) {
        if (c.code != 0) out.push_back(c);
    }
    return out;
}
