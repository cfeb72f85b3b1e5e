// AES-128-CBC encryption and decryption of one payload per call: through AesCipher (which pads, copies
// the IV and returns a new string, as the packet packer uses it) and through mbedtls directly on
// buffers allocated once. bytes_per_second counts the plaintext.
#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>

#include <cstring>
#include <string>
#include <vector>

#include "aes_cipher.h"

namespace {

// Byte i is (i * 131 + 7) modulo 256, giving 7, 138, 13 and so on, so each run and each benchmark
// works on the same input.
std::string payload(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>(i * 131 + 7);
    }
    return text;
}

void BM_AesCipherEncrypt(benchmark::State& state) {
    const std::string plain = payload(static_cast<size_t>(state.range(0)));
    AesCipher cipher(buildAesKey(1), AesCipher::ENCRYPT, AesCipher::MODE_CBC);
    // The cipher is built before the loop and stays untimed. The result string is created and
    // destroyed inside it, so its allocation counts.
    for (auto _ : state) {
        std::string out =
            cipher.encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AesCipherDecrypt(benchmark::State& state) {
    const std::string plain = payload(static_cast<size_t>(state.range(0)));
    AesCipher enc(buildAesKey(1), AesCipher::ENCRYPT, AesCipher::MODE_CBC);
    // The ciphertext is made once, outside the timing. It is longer than range(0) because of the
    // padding, yet the throughput below still counts the plaintext size.
    const std::string cipherText =
        enc.encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size()));
    AesCipher dec(buildAesKey(1), AesCipher::DECRYPT, AesCipher::MODE_CBC);
    for (auto _ : state) {
        // Stripping the padding is part of the timed work, so out ends up as the plaintext again.
        std::string out = stripPkcs7Padding(
            dec.decrypt(reinterpret_cast<const uint8_t*>(cipherText.data()), static_cast<uint32_t>(cipherText.size())));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_MbedtlsCbc(benchmark::State& state, int mode) {
    const size_t size = static_cast<size_t>(state.range(0));
    // PKCS#7 adds at least one byte, so a size that is a multiple of 16 gains a whole block: 640 /
    // 16 + 1 = 41 blocks, or 656 bytes.
    const size_t padded = (size / 16 + 1) * 16;
    // Filling with 0x10 leaves 16 bytes of value 16 after the payload, which is the right padding
    // for the multiples of 16 registered below.
    std::vector<unsigned char> in(padded, 0x10), out(padded);
    memcpy(in.data(), payload(size).data(), size);
    const std::string key = buildAesKey(1);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    // AES decryption needs its own key schedule, so the schedule must match the mode given to the
    // CBC call.
    if (mode == MBEDTLS_AES_ENCRYPT) {
        mbedtls_aes_setkey_enc(&ctx, k, 128);
    } else {
        mbedtls_aes_setkey_dec(&ctx, k, 128);
    }
    for (auto _ : state) {
        unsigned char iv[16];
        // mbedtls_aes_crypt_cbc overwrites the IV with its chaining state, so each call needs a
        // fresh copy to do the same work.
        memcpy(iv, "5e1b7f30d2964ca7", 16);
        mbedtls_aes_crypt_cbc(&ctx, mode, padded, iv, in.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    mbedtls_aes_free(&ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// 640 bytes: one 20 ms block of 16 kHz audio; 4 KiB and 64 KiB: text and result payloads.
BENCHMARK(BM_AesCipherEncrypt)->Arg(640)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(BM_MbedtlsCbc, encrypt, MBEDTLS_AES_ENCRYPT)->Arg(640)->Arg(4096)->Arg(65536);
BENCHMARK(BM_AesCipherDecrypt)->Arg(640)->Arg(4096)->Arg(65536);
BENCHMARK_CAPTURE(BM_MbedtlsCbc, decrypt, MBEDTLS_AES_DECRYPT)->Arg(640)->Arg(4096)->Arg(65536);

BENCHMARK_MAIN();
