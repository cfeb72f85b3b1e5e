// Throughput of the engine's MD5 (resource digests, audio digests) and AES-128-CBC (the coder's
// block layer) in bytes per second, over buffers the size of a wake-word resource. For comparison,
// compare_crypto.py times hashlib's MD5 and `openssl speed` the same operations.
#include <benchmark/benchmark.h>

#include <vector>

#include "aes_def.h"
#include "md5.h"

namespace {

std::vector<unsigned char> buffer(size_t n) {
    std::vector<unsigned char> b(n);
    // 131 is odd, so the low byte takes all 256 values before it repeats: 7, 138, then 269 - 256 =
    // 13, and so on.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(i * 131 + 7);
    return b;
}

void BM_Md5(benchmark::State& state) {
    std::vector<unsigned char> data = buffer(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // A new object for each pass keeps every digest to exactly one buffer; its construction is
        // part of the measured time.
        STDMD5::MD5 m;
        m.update(data.data(), static_cast<unsigned>(data.size()));
        m.finalize();
        benchmark::DoNotOptimize(m.digest()[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(1024)->Arg(16384)->Arg(1 << 20);

void BM_AesCbcEncrypt(benchmark::State& state) {
    std::vector<unsigned char> data = buffer(static_cast<size_t>(state.range(0)));
    // Without padding the output is as long as the input; the extra 32 bytes are two AES blocks of
    // headroom for the update and final calls.
    std::vector<unsigned char> out(data.size() + 32);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    IVW::AES_ALG_INFO info;
    AES_SetAlgInfo(IVW::AES_MODE_CBC, IVW::AES_PAD_NONE, nullptr, &info);
    // The key is expanded before the loop, so its cost stays out of the throughput.
    AES_EncKeySchedule(key, 16, &info);
    for (auto _ : state) {
        uint32_t n = 0, f = 0;
        AES_EncInit(&info);
        AES_EncUpdate(&info, data.data(), static_cast<uint32_t>(data.size()), out.data(), &n);
        // The final call writes after the n bytes the update reported, and its own count goes to
        // f.
        AES_EncFinal(&info, out.data() + n, &f);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Every size must be a multiple of 16 because padding is off: 1024 bytes are 64 blocks, 1 << 20
// are 65536.
BENCHMARK(BM_AesCbcEncrypt)->Arg(1024)->Arg(16384)->Arg(1 << 20);

void BM_AesCbcDecrypt(benchmark::State& state) {
    // The input is the plain byte pattern, not real ciphertext; with no padding to strip, any
    // whole number of blocks can be decrypted.
    std::vector<unsigned char> data = buffer(static_cast<size_t>(state.range(0)));
    std::vector<unsigned char> out(data.size() + 32);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    IVW::AES_ALG_INFO info;
    AES_SetAlgInfo(IVW::AES_MODE_CBC, IVW::AES_PAD_NONE, nullptr, &info);
    AES_DecKeySchedule(key, 16, &info);
    for (auto _ : state) {
        uint32_t n = 0, f = 0;
        AES_DecInit(&info);
        AES_DecUpdate(&info, data.data(), static_cast<uint32_t>(data.size()), out.data(), &n);
        AES_DecFinal(&info, out.data() + n, &f);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_AesCbcDecrypt)->Arg(1024)->Arg(16384)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
