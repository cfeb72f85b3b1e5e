// Synthetic 16 kHz audio whose frames the energy network classifies as planned, and an engine over a
// model loaded from the writer's bytes, shared by the model VAD's tests.
#ifndef XELU_SPEECH_METAVAD_TESTS_METAVAD_SIGNALS_H
#define XELU_SPEECH_METAVAD_TESTS_METAVAD_SIGNALS_H

#include <cstdint>
#include <vector>

#include "meta_vad_engine.h"
#include "metavad_model_writer.h"

constexpr int kShiftSamples = 160;
constexpr uint32_t kShiftBytes = 320;

// Plans speech and non-speech per 10 ms frame. Frame k spans samples 160k .. 160k + 319, so a block
// of 160 samples is loud exactly when both frames that hold it are speech; runs of speech must be at
// least 2 frames long for the plan to be met.
class FramePlan {
public:
    FramePlan& Quiet(int frames);
    FramePlan& Speech(int frames);
    int Frames() const { return static_cast<int>(speech_.size()); }
    bool IsSpeech(int frame) const { return speech_[frame]; }
    // 160 samples per planned frame, plus one quiet block so the last frame is complete.
    std::vector<uint8_t> Bytes(int loudAmplitude = 8000, int quietAmplitude = 30) const;

private:
    std::vector<bool> speech_;
};

// Loads the energy network (or `model`) into the 16 kHz slot and creates an engine over it.
class Engine {
public:
    explicit Engine(const std::vector<uint8_t>& model = mvw::WriteModel(mvw::EnergyModel()), int rateIndex = 1);
    ~Engine();
    MetaVadEngine* operator->() const { return p_; }
    MetaVadEngine* get() const { return p_; }

private:
    MetaVadEngine* p_ = nullptr;
    int rateIndex_;
};

// The code of each write and nFrame before it: with 320-byte writes past the first nine, the frame
// that write classified.
struct WriteCode {
    int32_t frame;
    int code;
};

// Writes `bytes` in chunks of `chunk` bytes until a write returns 4 (or the audio is used up).
std::vector<WriteCode> Feed(MetaVadEngine* e, const std::vector<uint8_t>& bytes, uint32_t chunk = kShiftBytes);
// Only the writes with a code other than 0.
std::vector<WriteCode> Reported(const std::vector<WriteCode>& codes);

#endif
