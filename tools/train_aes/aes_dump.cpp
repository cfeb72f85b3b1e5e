// aes_dump: runs the array engine on one scene of the training recipe and writes what the neural
// suppressor needs to learn from it: the network's inputs as step 2 computes them, and the band
// energies of the spectra its gains are applied to, for the mixture and for the talker alone.
//
// usage: aes_dump [--path-scenes] [--engine-before] OUT_FILE SEED SECONDS [TALKER_WAV SPEAKER_WAV [throughout]]
//
// With "throughout" the loudspeaker plays through the whole scene (music, a radio). --path-scenes
// draws the recipe's path scenes (train_scene.h). The engine runs as it ships; --engine-before runs
// it without the loudspeaker's drive curve in its cancellers and without the chief beam keeping its
// talker over the echo, as the recipe did before.
//
// The engine runs with a stand-in model whose gains are all one and whose feature normaliser is
// the identity, so the spectra pass untouched and the inputs come out raw (log band energies).
// The talker alone runs through a second engine on the same references. Its output is the
// talker's part of the mixture's output only approximately (the adaptive stages see other
// signals), which is what the targets take it for.
//
// File: "AESD", version, pairs, channels, then a line of scene parameters (256 bytes, zero
// padded), then per pair: int32 ran (1 when the network ran on that pair) and per channel
// 512 inputs, 256 mixture band energies, 256 talker band energies (float32; two frames of
// 128 bands each).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gen_cae_ini.h"
#include "ivCAE.h"
#include "ivCAEEngine.h"
#include "ivMath.h"
#include "nn_model_writer.h"
#include "train_scene.h"

namespace {

namespace sc = corvane::scene;
namespace ta = corvane::trainaes;

constexpr int kFrames = 512;
constexpr int kMics = 6;
constexpr int kRefs = 2;
constexpr int kChannels = 4;  // the three beams and the chief beam
constexpr int kBands = 128;
constexpr int kBins = 512;
constexpr int kInputs = 512;
constexpr float kOpenBias = 30.0f;  // sigmoid(30) is 1 in float

// A model that runs the network but passes every spectrum and feature unchanged.
std::vector<uint8_t> PassModel() {
    std::vector<nnw::Layer> net = nnw::SyntheticNetwork(1);
    for (nnw::Layer& l : net) {
        if (l.name == "G3_cnn_out") {
            std::fill(l.params[0].bytes.begin(), l.params[0].bytes.end(), 0);
            std::vector<float> bias(l.out, kOpenBias);
            l.params[1] = nnw::FloatParam(1, bias);
        } else if (l.name == "Other") {
            l.params[0] = nnw::FloatParam(3, std::vector<float>(256, 0.0f));
            l.params[1] = nnw::FloatParam(7, std::vector<float>(256, 1.0f));
        }
    }
    return nnw::WriteModel(net);
}

class Run {
public:
    Run(const std::string& ini, bool engine_before) {
        if (CAECreate(&h_, ini.c_str()) != 0) return;
        const std::vector<uint8_t> model = PassModel();
        ok_ = CAEAddResource(h_, 0, reinterpret_cast<const char*>(model.data()), static_cast<ivUInt32>(model.size())) ==
              0;
        // The network learns on the spectra its gains multiply, not on what the output gate
        // leaves of them afterwards, a floor or a guard under its gains or clipped hops left silent.
        e().fEchoGate = 0.0f;
        e().fMaskFloor = 0.0f;
        e().fTalkerGuard = 0.0f;
        e().bMuteClipped = false;
        if (engine_before) {
            e().bChiefKeepsTalker = false;
            e().ec.drive_on = 0;
        }
    }
    ~Run() {
        if (h_ != nullptr) CAEDel(h_);
    }
    bool ok() const { return ok_; }
    CAEEngine& e() const { return static_cast<CAEHandleRecord*>(h_)->engine; }
    // One block; true when it completed a pair.
    bool Step(const sc::Channels& mics, const sc::Channels& refs, size_t b) {
        std::vector<float> f(static_cast<size_t>(kFrames) * (kMics + kRefs));
        for (size_t i = 0; i < kFrames; ++i) {
            const size_t t = b * kFrames + i;
            for (int m = 0; m < kMics; ++m) f[i * (kMics + kRefs) + m] = mics[m][t];
            for (int r = 0; r < kRefs; ++r) f[i * (kMics + kRefs) + kMics + r] = refs[r][t];
        }
        CAEAppendAudioData(h_, f.data(), kFrames);
        ivPInt16 out = nullptr;
        ivInt16 n = 0, ch = 0;
        CAERunStep(h_, &out, &n, &ch);
        return e().nMlpCount % 2 == 0;
    }

private:
    ivHandle h_ = nullptr;
    bool ok_ = false;
};

// Spectrum of channel c, frame f of a pair: set 0 (before the post-filter: the inputs) or set 1
// (after it: what the gains multiply).
void Spectrum(const CAEEngine& e, int c, int f, int set, const float** re, const float** im) {
    if (c < e.nOut) {
        const size_t frame = static_cast<size_t>(e.nOut) * e.nBin1024;
        const size_t at = set * 2 * frame + f * frame + static_cast<size_t>(c) * e.nBin1024;
        *re = e.pSpec1024R + at;
        *im = e.pSpec1024I + at;
    } else {
        const size_t at = static_cast<size_t>(set * 2 + f) * e.nBin1024;
        *re = e.pChiefSpec1024R + at;
        *im = e.pChiefSpec1024I + at;
    }
}

void Bands(CAEEngine& e, const float* re, const float* im, float* bands) {
    float pow[kBins];
    for (int b = 0; b < kBins; ++b) pow[b] = re[b] * re[b] + im[b] * im[b];
    e.pMlpNet->melBank.Freq2Bark(pow, bands);
}

// The inputs of channel c as step 2 writes them (identity normaliser).
void Inputs(CAEEngine& e, int c, float* x) {
    for (int f = 0; f < 2; ++f) {
        float* in = x + f * 2 * kBands;
        const float *re, *im;
        Spectrum(e, c, f, 0, &re, &im);
        Bands(e, re, im, in);
        Bands(e, e.pEchoSpec1024R + static_cast<size_t>(f) * e.nBin1024,
              e.pEchoSpec1024I + static_cast<size_t>(f) * e.nBin1024, in + kBands);
        for (int i = 0; i < 2 * kBands; ++i) in[i] = Urvoln(in[i] + 1.0f);
        in[0] = in[1] = in[kBands] = in[kBands + 1] = 0.0f;
    }
}

sc::Signal ReadMono(const char* path) {
    sc::Channels ch;
    if (!sc::ReadWav16(path, &ch) || ch.empty()) {
        std::fprintf(stderr, "aes_dump: cannot read %s\n", path);
        std::exit(1);
    }
    return ch[0];
}

}  // namespace

int main(int argc, char** argv) {
    bool pathScenes = false, engineBefore = false, badFlag = false;
    for (; argc > 1 && std::strncmp(argv[1], "--", 2) == 0; --argc, ++argv) {
        if (std::strcmp(argv[1], "--path-scenes") == 0) {
            pathScenes = true;
        } else if (std::strcmp(argv[1], "--engine-before") == 0) {
            engineBefore = true;
        } else {
            badFlag = true;
        }
    }
    const bool throughout = argc == 7 && std::strcmp(argv[6], "throughout") == 0;
    if (badFlag || (argc != 4 && argc != 6 && !throughout)) {
        std::fprintf(stderr,
                     "usage: aes_dump [--path-scenes] [--engine-before] OUT_FILE SEED SECONDS [TALKER_WAV SPEAKER_WAV "
                     "[throughout]]\n");
        return 2;
    }
    const uint32_t seed = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0));
    const double seconds = std::atof(argv[3]);
    if (seconds < 2.0 || seconds > 600.0) {
        std::fprintf(stderr, "aes_dump: SECONDS must lie in 2..600\n");
        return 2;
    }
    sc::Signal talker, speaker;
    if (argc >= 6) {
        talker = ReadMono(argv[4]);
        speaker = ReadMono(argv[5]);
    }
    const ta::TrainScene scene = ta::MakeTrainScene(seed, seconds, talker, speaker, throughout, pathScenes);
    std::string ini;
    corvane::caeini::CaeIniText({{"nChiefBeam", std::to_string(scene.p.chief_beam)}, {"aes_model", ""}}, &ini);
    Run mix(ini, engineBefore), alone(ini, engineBefore);
    if (!mix.ok() || !alone.ok()) {
        std::fprintf(stderr, "aes_dump: engine or stand-in model not accepted\n");
        return 1;
    }
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "aes_dump: cannot write %s\n", argv[1]);
        return 1;
    }
    const size_t blocks = scene.mics[0].size() / kFrames;
    const int32_t head[4] = {0x44534541, 1, static_cast<int32_t>(blocks / 2), kChannels};
    std::fwrite(head, sizeof head, 1, out);
    char params[256] = {};
    std::snprintf(params, sizeof params, "%s", ta::Describe(scene.p).c_str());
    std::fwrite(params, sizeof params, 1, out);

    std::vector<int> last(kChannels, 0);
    std::vector<float> rec(kChannels * (kInputs + 4 * kBands));
    int pairs = 0;
    double worst = 0.0;
    for (size_t b = 0; b < blocks; ++b) {
        const bool pairMix = mix.Step(scene.mics, scene.refs, b);
        alone.Step(scene.talker_mics, scene.refs, b);
        if (!pairMix) continue;
        CAEEngine& e = mix.e();
        int32_t ran = 0;
        for (int c = 0; c < kChannels; ++c) {
            float* r = rec.data() + static_cast<size_t>(c) * (kInputs + 4 * kBands);
            Inputs(e, c, r);
            for (int f = 0; f < 2; ++f) {
                const float *re, *im;
                Spectrum(e, c, f, 1, &re, &im);
                Bands(e, re, im, r + kInputs + f * kBands);
                Spectrum(alone.e(), c, f, 1, &re, &im);
                Bands(alone.e(), re, im, r + kInputs + 2 * kBands + f * kBands);
            }
            const int count = e.pMlpNet->pState->pFrameCount[c];
            if (count != last[c]) ran = 1;
            last[c] = count;
        }
        // The network's own input buffer holds every channel's inputs, one slot each: the
        // recomputation must match them exactly.
        if (ran) {
            for (int c = 0; c < kChannels; ++c) {
                const float* got = e.pMlpNet->pState->pInput + static_cast<size_t>(c) * e.pMlpNet->pState->nInLen;
                const float* mine = rec.data() + static_cast<size_t>(c) * (kInputs + 4 * kBands);
                for (int i = 0; i < kInputs; ++i) worst = std::max(worst, std::fabs(double(got[i]) - mine[i]));
            }
        }
        std::fwrite(&ran, sizeof ran, 1, out);
        std::fwrite(rec.data(), sizeof(float), rec.size(), out);
        ++pairs;
    }
    const bool closed = std::fclose(out) == 0;
    if (worst != 0.0) {
        std::fprintf(stderr, "aes_dump: recomputed inputs differ from the engine's by %g\n", worst);
        return 1;
    }
    if (!closed || pairs != static_cast<int>(blocks / 2)) {
        std::fprintf(stderr, "aes_dump: short write\n");
        return 1;
    }
    std::printf("%s pairs=%d\n", params, pairs);
    return 0;
}
