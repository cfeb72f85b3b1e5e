// Helpers shared by the neural-stage tests: header patching of model blobs, the panel layout written
// out independently of the loader, and small random vectors.
#ifndef CORVANE_CAE_TESTS_NN_UTIL_H
#define CORVANE_CAE_TESTS_NN_UTIL_H

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "nn_kernels.h"
#include "nn_model_writer.h"

namespace nntest {

using Blob = std::vector<uint8_t>;

inline int32_t GetI32(const Blob& b, size_t at) {
    int32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

inline void SetI32(Blob& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }

// Byte offset of record `index` in a blob.
inline size_t RecordOffset(const Blob& b, int index) {
    size_t at = 0;
    for (int i = 0; i < index; ++i) {
        at += 188 + static_cast<size_t>(GetI32(b, at + 184));
    }
    return at;
}

// Row-major N x K weights in the panel layout: complete panels of 8 rows stored input-major.
template <typename T>
std::vector<T> Pack(const std::vector<T>& w, int N, int K) {
    std::vector<T> p(w);
    for (int panel = 0; panel + 8 <= N; panel += 8) {
        for (int k = 0; k < K; ++k) {
            for (int o = 0; o < 8; ++o) {
                p[static_cast<size_t>(panel) * K + k * 8 + o] = w[static_cast<size_t>(panel + o) * K + k];
            }
        }
    }
    return p;
}

inline std::vector<int8_t> RandomInt8(size_t n, uint32_t seed, int lo = -128, int hi = 127) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<int8_t> v(n);
    for (auto& x : v) x = static_cast<int8_t>(d(g));
    return v;
}

inline std::vector<float> RandomFloat(size_t n, uint32_t seed, float lo, float hi) {
    std::mt19937 g(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

inline Blob Model(const std::vector<nnw::Layer>& layers) { return nnw::WriteModel(layers); }

// Every form of the network's kernels this build holds.
inline std::vector<const NNKernels*> KernelSets() {
    std::vector<const NNKernels*> sets;
    for (NNKernelForm f : {NNKernelForm::kNeon, NNKernelForm::kPlain, NNKernelForm::kSse2}) {
        if (const NNKernels* k = NNKernelsOf(f)) sets.push_back(k);
    }
    return sets;
}

inline const char* FormName(const NNKernels& k) {
    switch (k.form) {
    case NNKernelForm::kNeon: return "NEON";
    case NNKernelForm::kPlain: return "plain";
    case NNKernelForm::kSse2: return "SSE2";
    }
    return "?";
}

inline const NNKernels& Plain() { return *NNKernelsOf(NNKernelForm::kPlain); }

}  // namespace nntest

#endif
