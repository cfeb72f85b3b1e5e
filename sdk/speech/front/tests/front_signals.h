// Synthetic signals and a front-end in its own work buffer, shared by the front library's tests.
#ifndef XELU_SPEECH_FRONT_TESTS_FRONT_SIGNALS_H
#define XELU_SPEECH_FRONT_TESTS_FRONT_SIGNALS_H

#include <cstdint>
#include <vector>

#include "fix_front.h"

constexpr int kShift = 160;  // samples per 10 ms frame at 16 kHz

// Builds 16 kHz PCM frame by frame (each part a whole number of 10 ms frames).
class Signal {
public:
    // Low noise, uniform in [-amplitude, amplitude], zero mean over a frame on average.
    Signal& Quiet(int frames, int amplitude = 64);
    // A 1 kHz tone (16 samples per period, so any 16-sample stretch sums to zero).
    Signal& Loud(int frames, int amplitude = 3000);
    Signal& Tone(int frames, double hz, int amplitude);
    const std::vector<int16_t>& Samples() const { return samples_; }
    std::vector<uint8_t> Bytes() const;
    int Frames() const { return static_cast<int>(samples_.size()) / kShift; }

private:
    std::vector<int16_t> samples_;
    uint32_t seed_ = 1;
};

// One front-end at 16 kHz inside a 1 MiB work buffer.
class Front {
public:
    explicit Front(int32_t rate = 16000);
    ~Front();
    UrvoXELUFixFront* operator->() const { return p_; }
    UrvoXELUFixFront* get() const { return p_; }
    std::vector<uint8_t>& Buffer() { return buffer_; }

private:
    std::vector<uint8_t> buffer_;
    UrvoXELUFixFront* p_ = nullptr;
};

// What the VAD reported on one frame.
struct FrameCode {
    int frame;
    int code;
    int32_t start;
    int32_t end;
};

// Feeds the VAD of `front` frame by frame (frame k = samples 160k .. 160k + 255) and returns every
// frame's code with the segment positions.
std::vector<FrameCode> RunVad(Front& front, const std::vector<int16_t>& pcm);
// Only the frames with a code other than 0.
std::vector<FrameCode> Reported(const std::vector<FrameCode>& codes);

#endif
