// libFuzzer target over engine creation from cae.ini text: any text must either be refused by
// CAECreate or build an engine that runs a few blocks of audio, answers its queries and is
// deleted without reading out of bounds or undefined arithmetic. The same bytes as a file go
// through the reader and the range check (files may hold NUL bytes, texts cannot).
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config_records.h"
#include "ivCAE.h"
#include "ivCAEConfig.h"
#include "ivCAEEngine.h"

namespace {

constexpr int kBlocks = 3;
constexpr int kMics = 6;
constexpr float kPi = 3.14159265f;

// A tone from about 60 degrees on the microphones and a louder one on the references.
void FillBlock(int block, int nRef, std::vector<float>* frames) {
    const int stride = kMics + nRef;
    frames->assign(static_cast<size_t>(CAE_FRAME_SAMPLES) * stride, 0.0f);
    for (int n = 0; n < CAE_FRAME_SAMPLES; ++n) {
        const float t = static_cast<float>(block * CAE_FRAME_SAMPLES + n) / 16000.0f;
        for (int m = 0; m < kMics; ++m)
            (*frames)[static_cast<size_t>(n) * stride + m] = 3000.0f * std::sin(2.0f * kPi * 700.0f * t + 0.4f * m);
        for (int r = 0; r < nRef; ++r)
            (*frames)[static_cast<size_t>(n) * stride + kMics + r] = 8000.0f * std::sin(2.0f * kPi * 300.0f * t + r);
    }
}

void ReadFromFile(const uint8_t* data, size_t size) {
    static const std::string path = "fuzz_cae_config_" + std::to_string(getpid()) + ".ini";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    Records r;
    r.Read(path.c_str());
    CAECheckConfig(&r.cae, &r.aec, &r.der, &r.mlp);
    std::remove(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    ReadFromFile(data, size);
    const std::string text(reinterpret_cast<const char*>(data), size);
    ivHandle h = nullptr;
    if (CAECreate(&h, text.c_str()) != CAE_SUCCESS) {
        if (h != nullptr) __builtin_trap();  // a refused creation hands out nothing
        return 0;
    }
    const int nRef = static_cast<CAEHandleRecord*>(h)->engine.nRef;
    std::vector<float> frames;
    for (int b = 0; b < kBlocks; ++b) {
        FillBlock(b, nRef, &frames);
        if (CAEAppendAudioData(h, frames.data(), CAE_FRAME_SAMPLES) != CAE_SUCCESS) __builtin_trap();
        ivPInt16 out = nullptr;
        ivInt16 samples = 0, channels = 0;
        if (CAERunStep(h, &out, &samples, &channels) != CAE_SUCCESS) __builtin_trap();
        volatile int sink = 0;
        for (int i = 0; i < samples * channels; ++i) sink = sink + out[i];
    }
    ivInt32 angle = 0, region = 0;
    CAEGetAngle_Beam(h, &angle, &region);
    TCAEInforDOA request{55, 5, -1};
    ivInt16 wakeAngle = 0;
    CAEGetAngleByWakeUP(h, &request, &wakeAngle);
    float sum = 0.0f, newest = 0.0f;
    CAEGetBeamPower(h, 0, &sum, &newest);
    if (CAEDel(h) != CAE_SUCCESS) __builtin_trap();
    return 0;
}
