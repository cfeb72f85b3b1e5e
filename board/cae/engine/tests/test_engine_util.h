// Helpers of the engine's tests: configurations written by gen_cae_ini, handles that clean up
// after themselves, and scene channels cut into the engine's 512-frame blocks.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gen_cae_ini.h"
#include "ivCAE.h"
#include "ivCAEEngine.h"
#include "scene.h"

namespace engine_test {

constexpr int kFrames = 512;
constexpr int kMics = 6;
constexpr int kRefs = 2;
constexpr int kChannels = kMics + kRefs;
constexpr int kOutChannels = 4;

// cae.ini text with the board's values and the given replacements.
inline std::string Ini(const std::map<std::string, std::string>& overrides = {}) {
    std::string text;
    EXPECT_TRUE(corvane::caeini::CaeIniText(overrides, &text));
    return text;
}

// A handle created from a configuration text, deleted at the end of the scope.
class Handle {
public:
    explicit Handle(const std::string& config) { status_ = CAECreate(&h_, config.c_str()); }
    ~Handle() {
        if (h_ != nullptr) CAEDel(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ivHandle get() const { return h_; }
    ivStatus status() const { return status_; }
    CAEEngine& engine() const { return static_cast<CAEHandleRecord*>(h_)->engine; }

private:
    ivHandle h_ = nullptr;
    ivStatus status_ = -1;
};

// Block b of the scene as the daemon hands it: 512 frames of 6 microphones and nRefs references.
inline std::vector<float> Block(const corvane::scene::Channels& mics, const corvane::scene::Channels& refs, size_t b,
                                int nRefs = kRefs) {
    std::vector<float> f(static_cast<size_t>(kFrames) * (kMics + nRefs), 0.0f);
    for (size_t i = 0; i < static_cast<size_t>(kFrames); ++i) {
        const size_t t = b * kFrames + i;
        for (int m = 0; m < kMics; ++m) f[i * (kMics + nRefs) + m] = t < mics[m].size() ? mics[m][t] : 0.0f;
        for (int r = 0; r < nRefs; ++r)
            f[i * (kMics + nRefs) + kMics + r] =
                static_cast<size_t>(r) < refs.size() && t < refs[r].size() ? refs[r][t] : 0.0f;
    }
    return f;
}

inline size_t BlockCount(const corvane::scene::Channels& mics) { return mics[0].size() / kFrames; }

// The step-1 to step-2 block as the daemon allocates it.
struct ParamBlock {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(176960, 0);
    CAEThreadParam* param() { return reinterpret_cast<CAEThreadParam*>(bytes.data()); }
};

}  // namespace engine_test

#include "nn_model_writer.h"

namespace engine_test {

// A complete synthetic model of the suppression network.
inline std::vector<uint8_t> SyntheticModel(uint32_t seed = 7) { return nnw::WriteModel(nnw::SyntheticNetwork(seed)); }

}  // namespace engine_test
