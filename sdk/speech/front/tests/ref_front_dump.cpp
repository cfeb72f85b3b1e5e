// Writes what the numpy reference (ref_front_check.py) recomputes in double precision:
//   helpers  the fixed-point helpers over their ranges, one "name args... value" line each
//   power    the noise reduction's forward power of a set of frames: 256 samples, then 129 powers
//   energy   the energy VAD's raw and scaled energies of 50 frames in energy modes 0 and 1: per signal
//            the 16 kHz samples, then per mode the 50 raw and the 50 scaled energies
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "es_denoise.h"
#include "es_vad.h"
#include "fix_front.h"
#include "fix_math.h"

namespace {

// The fixed seed makes each run repeat the same numbers. The state is shared by the calls to
// Random, so adding or reordering a call changes the signals that follow.
uint32_t g_seed = 12345;
// The remainder covers 0..2 * amplitude before the shift down, so both ends can occur: amplitude 1
// gives -1, 0 or 1, and 32767 still fits a 16-bit sample.
int32_t Random(int32_t amplitude) {
    g_seed = g_seed * 1664525u + 1013904223u;
    return static_cast<int32_t>((g_seed >> 8) % (2u * amplitude + 1u)) - amplitude;
}

void DumpHelpers() {
    for (int q : {-8, 0, 10, 15}) {
        // Each value up to 4096 is visited, then steps of about one percent: 4096 is followed by
        // 4139. The 64-bit counter can step past the 32-bit limit and end the loop.
        for (int64_t x = 0; x < 0x7FFFFFFF; x = x < 4096 ? x + 1 : x + x / 97 + 1) {
            std::printf("ln %d %lld %d\n", q, static_cast<long long>(x), FixLn(static_cast<int32_t>(x), q));
        }
    }
    for (int64_t x = 0; x < 0x7FFFFFFF; x = x < 4096 ? x + 1 : x + x / 89 + 1) {
        std::printf("sqrt %lld %d\n", static_cast<long long>(x), FixSqrt(static_cast<int32_t>(x)));
        std::printf("db %lld %d\n", static_cast<long long>(x), FixVadDb(FixLn(static_cast<int32_t>(x), 0)));
    }
    // At q = 8 FixExp takes the table entry as it is; 10 and 15 take the path that interpolates
    // between entries.
    for (int q : {8, 10, 15}) {
        // The counter is wider than the argument because the last step goes from 32766 to 32773,
        // which a 16-bit counter could not hold.
        for (int32_t x = -32768; x <= 32767; x += 7) {
            std::printf("exp %d %d %d\n", q, x, FixExp(q, static_cast<int16_t>(x)));
        }
    }
    // The range crosses both table limits of FixLsaGain, 1023 and 5119, and runs on into its
    // constant tail.
    for (int32_t v = 0; v <= 6000; ++v) std::printf("lsa %d %d\n", v, FixLsaGain(v));
    // The values sit around the edges of the normalised range. Negative inputs are inverted first,
    // so -0x40000000 becomes 0x3FFFFFFF and needs one shift, while -0x40000001 becomes 0x40000000
    // and needs none.
    const int32_t norms[] = {0,          1,           -1,          2,
                             -2,         3,           0x3FFFFFFF,  0x40000000,
                             0x7FFFFFFF, -0x40000000, -0x40000001, static_cast<int32_t>(0x80000000u),
                             12345,      -12345,      65536,       32768};
    for (int32_t x : norms) std::printf("norm %d %d\n", x, FixNorm32(x));
    for (int64_t x = 1; x < 0x7FFFFFFF; x = x * 3 + 1) {
        std::printf("mul %lld %d\n", static_cast<long long>(x), FixMul(static_cast<int32_t>(x), 29491));
        // The factor is not printed, so a reader of these lines has to take it from the sign of x:
        // 29491 for positive and -14015 for negative.
        std::printf("mul %lld %d\n", static_cast<long long>(-x), FixMul(static_cast<int32_t>(-x), -14015));
    }
}

// Sends each test frame through the forward power step of one noise reduction state, and prints
// the input next to the result so that the reader needs no copy of the signal generator.
void DumpPower() {
    std::vector<uint8_t> block(kFixFrontNRBytes);
    int32_t size = kFixFrontNRBytes;
    ivXELUFixFrontVAD_AiNR_Create(block.data(), &size);
    FixFrontNRState* st = FixFrontNRStateOf(block.data());
    // Noise at several levels, tones (on and between bins), full scale, silence and an impulse.
    const int32_t noiseLevels[] = {1, 30, 1000, 32767};
    std::vector<std::vector<int16_t>> frames;
    for (int32_t a : noiseLevels) {
        std::vector<int16_t> f(256);
        for (auto& s : f) s = static_cast<int16_t>(Random(a));
        frames.push_back(f);
    }
    // Bins of a 256-point transform at 16 kHz are 62.5 Hz apart: 1000 Hz is exactly bin 16,
    // whereas 3210 Hz falls at 51.36, between two bins.
    const double tones[][2] = {{1000.0, 3000.0}, {437.5, 20000.0}, {3210.0, 32767.0}, {62.5, 100.0}, {7000.0, 12.0}};
    for (const auto& t : tones) {
        std::vector<int16_t> f(256);
        for (int j = 0; j < 256; ++j) {
            double ph = 2.0 * 3.14159265358979323846 * t[0] * j / 16000.0;
            double v = t[1] * std::sin(ph);
            // The cast drops the fraction towards zero, so half is added away from zero first: 2.5
            // becomes 3 and -2.5 becomes -3.
            f[j] = static_cast<int16_t>(v < 0 ? v - 0.5 : v + 0.5);
        }
        frames.push_back(f);
    }
    frames.push_back(std::vector<int16_t>(256, 0));
    std::vector<int16_t> impulse(256, 0);
    impulse[100] = 32767;
    frames.push_back(impulse);
    std::vector<int16_t> square(256);
    // Eight samples at each extreme make a period of 16, a 1 kHz square wave that includes -32768,
    // the one value with no positive counterpart.
    for (int j = 0; j < 256; ++j) square[j] = (j / 8) % 2 ? 32767 : -32768;
    frames.push_back(square);
    for (const auto& f : frames) {
        int32_t P[kNrBins];
        FixFrontNRForwardPower(st, f.data(), P);
        std::printf("frame");
        for (int16_t s : f) std::printf(" %d", s);
        std::printf("\npower");
        for (int32_t p : P) std::printf(" %d", p);
        std::printf("\n");
    }
}

void DumpEnergy() {
    // Tones across the band (the filtered energy peaks near 300 Hz) and noise, each over 50 frames.
    const double tones[][2] = {{150.0, 200.0},   {300.0, 200.0},   {700.0, 500.0}, {1500.0, 1000.0},
                               {3000.0, 2000.0}, {6500.0, 3000.0}, {0.0, 2000.0}};
    std::vector<uint8_t> work(URVO_FIX_FRONT_WORK_BUFFER_BYTES);
    for (const auto& t : tones) {
        // Frames advance by 160 samples but are 256 long, so the last one needs 96 more: frame 49
        // covers samples 7840 to 8095 of 8096.
        std::vector<int16_t> pcm(50 * 160 + 96);
        for (size_t j = 0; j < pcm.size(); ++j) {
            // A frequency of 0 selects noise alone, with the second number as its amplitude; the
            // other rows are tones with noise of up to 20 added.
            const double v = t[0] > 0 ? t[1] * std::sin(2.0 * 3.14159265358979323846 * t[0] * j / 16000.0) + Random(20)
                                      : Random(static_cast<int32_t>(t[1]));
            pcm[j] = static_cast<int16_t>(std::lround(v));
        }
        std::printf("signal");
        for (int16_t s : pcm) std::printf(" %d", s);
        std::printf("\n");
        // Both modes run on the same samples, each in a new instance built over the same work
        // buffer, so the previous one is destroyed first.
        for (int mode : {0, 1}) {
            ivUserSys sys{work.data(), static_cast<ivSize>(work.size())};
            UrvoXELUFixFront* front = nullptr;
            UrvoXELUFixFrontCreate(&front, &sys, 16000);
            UrvoXELUFixFrontSetParam(front, URVO_FRONT_PARAM_ENERGY_MODE, mode);
            // Reset restarts the VAD but keeps parameters, so the energy mode set just before
            // stays in force.
            UrvoXELUFixFrontReset(front);
            for (int k = 0; k < 50; ++k) {
                uint8_t bytes[512];
                for (int i = 0; i < 256; ++i) {
                    const uint16_t v = static_cast<uint16_t>(pcm[k * 160 + i]);
                    bytes[2 * i] = static_cast<uint8_t>(v & 0xFF);
                    bytes[2 * i + 1] = static_cast<uint8_t>(v >> 8);
                }
                // Frames go directly to the VAD, without the ring or Read; the segment positions
                // are not wanted here, so the outputs are null.
                FixXELUVADProcessOneFrameData(&front->tVAD, bytes, 512, nullptr, nullptr, nullptr);
            }
            std::printf("mode%d", mode);
            for (int k = 0; k < 50; ++k) std::printf(" %d", front->tVAD.m_nVADBufferEnergy[k]);
            for (int k = 0; k < 50; ++k) std::printf(" %d", front->tVAD.m_nVADBufferEnergyQ8[k]);
            std::printf("\n");
            UrvoXELUFixFrontDestroy(front);
        }
    }
}

}  // namespace

// Runs one dump per process, which is why the random sequence of each dump starts from the initial
// seed. The usage text goes to stderr with exit code 2, keeping stdout for data.
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "helpers") == 0) {
        DumpHelpers();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "power") == 0) {
        DumpPower();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "energy") == 0) {
        DumpEnergy();
        return 0;
    }
    std::fprintf(stderr, "usage: %s helpers|power|energy\n", argv[0]);
    return 2;
}
