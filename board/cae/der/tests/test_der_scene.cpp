// Dereverberation on a synthesised reverberant room (T60 0.5 s, an independent decaying tail
// per microphone): no output bin may exceed its input, and the ratio of direct-path to late
// (50 ms on) energy must improve by at least 3 dB. In a room without reverberation, where the
// right output is the input itself, a fresh filter must not change the speech more than one that
// has listened for a minute.
//
// The ratio is measured on the room's impulse responses: after the filter has adapted to ten
// seconds of speech, its prediction (the coefficients of the last hop, at the full strength it
// fades in to) is
// applied to the short-time spectra of each microphone's response and the result synthesised
// back, which gives the response of room and filter together. The re-application is checked
// against the stage's own output on the last hop of the speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <deque>
#include <vector>

#include "DerByAwpe.h"
#include "MC_STFT.h"
#include "ivCAETypes.h"
#include "scene.h"

namespace {

namespace sc = corvane::scene;
using cplx = std::complex<double>;
using Spectra = std::vector<cplx>;  // [mic][257]

constexpr int kMics = sc::kMicCount;
constexpr int kFrame = 512;
constexpr int kHop = 256;
constexpr int kStride = 257;
constexpr int kProc = 256;
constexpr double kT60 = 0.5;
constexpr double kAzimuth = 40.0;
constexpr size_t kTailTaps = sc::kSampleRate / 2;
constexpr size_t kEarlyGap = 32;                   // the tail starts 2 ms after the direct sound
constexpr long kDirectHalf = 16;                   // direct path: 1 ms each side of the arrival
constexpr long kLateStart = sc::kSampleRate / 20;  // late: 50 ms after the arrival

// Sliding 512-sample analysis windows of six channels, advanced by one hop at a time.
class Analyser {
public:
    explicit Analyser(MC_STFT *stft) : stft_(stft), frames_(kMics * kFrame, 0.0f) {}
    void Hop(const sc::Channels &x, size_t at, std::vector<float> &re, std::vector<float> &im) {
        for (int m = 0; m < kMics; ++m) {
            float *row = frames_.data() + m * kFrame;
            std::copy(row + kHop, row + kFrame, row);
            std::copy(x[m].begin() + at, x[m].begin() + at + kHop, row + kHop);
        }
        re.assign(kMics * kStride, 0.0f);
        im.assign(kMics * kStride, 0.0f);
        stft_->Update_Input_data(frames_.data(), re.data(), im.data(), kMics);
    }

private:
    MC_STFT *stft_;
    std::vector<float> frames_;
};

// x - ramp * sum_q conj(G_q) y_q with the stage's current coefficients, taps and delay line;
// hist holds the spectra of the last hops, the current one at the back.
cplx Predicted(const DerByAwpe &der, const std::deque<Spectra> &hist, int m, int k, double ramp) {
    cplx d = hist.back()[m * kStride + k];
    int b, g, l;
    DerByAwpe::LocateBin(k, &b, &g, &l);
    const int c = der.nDelayMic, n = der.nCoef[b], K = der.nBandOrder[b];
    for (int q = 0; q < n; ++q) {
        const int pos = der.pTapPos[b][q];
        const int delay = K - pos / (c + 1), slot = pos % (c + 1);
        if (delay >= static_cast<int>(hist.size())) continue;  // before the first hop: zero
        const int mic = slot == 0 ? 0 : der.pDelayMicTable[slot - 1];
        const size_t ci = size_t(m) * der.nCoefStride[b] + g * 4 * n + 4 * q + l;
        const cplx G(der.pCoefR[b][ci], der.pCoefI[b][ci]);
        d -= ramp * std::conj(G) * hist[hist.size() - 1 - delay][mic * kStride + k];
    }
    return d;
}

void PushSpectra(std::deque<Spectra> &hist, const std::vector<float> &re, const std::vector<float> &im) {
    Spectra s(kMics * kStride);
    for (int i = 0; i < kMics * kStride; ++i) s[i] = cplx(re[i], im[i]);
    hist.push_back(std::move(s));
    if (hist.size() > 9) hist.pop_front();
}

struct Energy {
    double direct = 0, late = 0;
    double RatioDb() const { return 10 * std::log10(direct / late); }
};

Energy Measure(const sc::Signal &h, long arrival) {
    Energy e;
    for (size_t t = 0; t < h.size(); ++t) {
        const long dt = static_cast<long>(t) - arrival;
        const double v = double(h[t]) * h[t];
        if (std::labs(dt) <= kDirectHalf)
            e.direct += v;
        else if (dt >= kLateStart)
            e.late += v;
    }
    return e;
}

// The same filter set-up as the engine's: six microphones, tap mode 2.
void Configure(DerByAwpe &der, DerByAwpe_IO *io) {
    DerByAwpeParsSet set;
    der.GetParamater(&set);
    set.nDelayMic = 1;
    set.nMic = kMics;
    set.nTapMode = 2;
    der.SetParamater(set);
    ASSERT_EQ(der.Initialization(io), CAE_SUCCESS);
}

TEST(DerScene, DirectToLateRatioImprovesByThreeDecibels) {
    // The room: a plane wave and an independent tail per microphone, for the speech and for an
    // impulse (which gives the responses).
    const size_t n = 10 * sc::kSampleRate;
    const sc::Signal s = sc::SpeechLike(n, 11);
    const size_t lead = 2 * kFrame;
    sc::Signal impulse(lead + kTailTaps + 4 * kFrame, 0.0f);
    impulse[lead] = 1.0f;
    sc::Channels mix = sc::PlaneWave(s, kAzimuth);
    sc::Channels resp = sc::PlaneWave(impulse, kAzimuth);
    for (int m = 0; m < kMics; ++m) {
        sc::Signal tail = sc::RoomResponse(kTailTaps, kT60, 2024u * 7919u + uint32_t(m), 0);
        std::fill(tail.begin(), tail.begin() + kEarlyGap, 0.0f);
        sc::AddScaled(mix[m], sc::Convolve(s, tail), 1.0);
        sc::AddScaled(resp[m], sc::Convolve(impulse, tail), 1.0);
    }

    MC_STFT stft;
    stft.Initialization(kFrame, kHop, kMics, 2, 3);
    DER_Config cfg;
    DerByAwpe der(&cfg);
    DerByAwpe_IO io{};
    Configure(der, &io);
    if (HasFatalFailure()) return;

    Analyser live(&stft);
    std::vector<float> re, im, noise(io.nMaxCoef);
    std::deque<Spectra> hist;
    const size_t hops = n / kHop;
    for (size_t h = 0; h < hops; ++h) {
        const size_t at = h * kHop;
        live.Hop(mix, at, re, im);
        PushSpectra(hist, re, im);
        der.Update_White_Noise_Nor(mix[0].data() + at, noise.data());
        DerByAwpe_IO hop = io;
        hop.pMicR = hop.pDelayR = re.data();
        hop.pMicI = hop.pDelayI = im.data();
        hop.pNoise = noise.data();
        der.UpdateDerSpeech(hop);
        for (int m = 0; m < kMics; ++m)
            for (int k = 0; k < kProc; ++k) {
                const int i = m * kStride + k;
                const double pin = double(re[i]) * re[i] + double(im[i]) * im[i];
                const double pout = double(io.pDerR[i]) * io.pDerR[i] + double(io.pDerI[i]) * io.pDerI[i];
                ASSERT_LE(pout, pin * (1 + 1e-5) + 1e-6) << "hop " << h << " mic " << m << " bin " << k;
            }
    }
    // Ten seconds are within a fresh filter's start-up: its prediction is still fading in.
    ASSERT_GT(der.Ramp(), 0.1f);
    ASSERT_LT(der.Ramp(), 1.0f);
    // The re-application reproduces the stage's last output wherever the limit did not act.
    size_t compared = 0;
    for (int m = 0; m < kMics; ++m)
        for (int k = 0; k < kProc; ++k) {
            const cplx d = Predicted(der, hist, m, k, der.Ramp());
            if (std::norm(d) >= std::norm(hist.back()[m * kStride + k])) continue;
            const cplx out(io.pDerR[m * kStride + k], io.pDerI[m * kStride + k]);
            ASSERT_NEAR(std::abs(out - d), 0.0, 1e-3 * std::abs(hist.back()[m * kStride + k]) + 1e-2) << m << "/" << k;
            ++compared;
        }
    EXPECT_GT(compared, size_t(kMics * kProc / 4));

    // Room and filter together: the frozen prediction applied to the responses.
    Analyser respA(&stft);
    std::deque<Spectra> rhist;
    const size_t rhops = resp[0].size() / kHop;
    sc::Channels eff(kMics, sc::Signal(rhops * kHop, 0.0f));
    std::vector<float> oR(kMics * kStride, 0.0f), oI(kMics * kStride, 0.0f), block(kMics * kHop);
    for (size_t h = 0; h < rhops; ++h) {
        respA.Hop(resp, h * kHop, re, im);
        PushSpectra(rhist, re, im);
        for (int m = 0; m < kMics; ++m)
            for (int k = 0; k < kStride; ++k) {
                const cplx d = k < kProc ? Predicted(der, rhist, m, k, 1.0) : rhist.back()[m * kStride + k];
                oR[m * kStride + k] = float(d.real());
                oI[m * kStride + k] = float(d.imag());
            }
        stft.Update_Output_data(oR.data(), oI.data(), kMics, 0, block.data());
        for (int m = 0; m < kMics; ++m)
            std::copy(block.begin() + m * kHop, block.begin() + (m + 1) * kHop, eff[m].begin() + h * kHop);
    }
    der.UnInitialization(&io);
    stft.Uninitialization();

    Energy in, out;
    for (int m = 0; m < kMics; ++m) {
        const long arrival = std::max_element(resp[m].begin(), resp[m].end(),
                                              [](float a, float b) { return std::fabs(a) < std::fabs(b); }) -
                             resp[m].begin();
        const Energy ei = Measure(resp[m], arrival);
        const Energy eo = Measure(eff[m], arrival + (kFrame - kHop));  // synthesis latency
        in.direct += ei.direct;
        in.late += ei.late;
        out.direct += eo.direct;
        out.late += eo.late;
    }
    std::printf(
        "direct/late in %.2f dB, out %.2f dB, improvement %.2f dB; direct %+.2f dB, "
        "late %+.2f dB\n",
        in.RatioDb(), out.RatioDb(), out.RatioDb() - in.RatioDb(), 10 * std::log10(out.direct / in.direct),
        10 * std::log10(out.late / in.late));
    RecordProperty("direct_to_late_improvement_db", std::to_string(out.RatioDb() - in.RatioDb()));
    EXPECT_GE(out.RatioDb() - in.RatioDb(), 3.0);
    EXPECT_GT(out.direct, 0.8 * in.direct);  // the direct path passes
}

TEST(DerScene, AFreshFilterChangesADryRoomsSpeechNoMoreThanASettledOne) {
    // Words of a second with two seconds of the room's noise between them (10 dB below), as a
    // board hears a talker say its wake word now and then; a plane wave, no reverberation.
    constexpr double kWindowS = 5.0, kStartS = 30.0, kSettledS = 60.0, kRms = 2000.0;
    const size_t n = size_t((kSettledS + kWindowS) * sc::kSampleRate);
    sc::Signal s = sc::SpeechLike(n, 11, kRms);
    for (size_t i = 0; i < n; ++i)
        if (i % (3 * sc::kSampleRate) >= size_t(sc::kSampleRate)) s[i] = 0.0f;
    sc::Channels mix = sc::PlaneWave(s, kAzimuth);
    sc::AddScaled(mix, sc::DiffuseNoise(n, 5, kRms / 3.0, true), 1.0);

    MC_STFT stft;
    stft.Initialization(kFrame, kHop, kMics, 2, 3);
    DER_Config cfg;
    DerByAwpe der(&cfg);
    DerByAwpe_IO io{};
    Configure(der, &io);
    if (HasFatalFailure()) return;
    Analyser live(&stft);
    std::vector<float> re, im, noise(io.nMaxCoef);
    // Per window of kWindowS: the power of the change the filter made, over the input's power.
    std::vector<double> change, power;
    const size_t perWindow = size_t(kWindowS * sc::kSampleRate) / kHop;
    for (size_t h = 0; h < n / kHop; ++h) {
        live.Hop(mix, h * kHop, re, im);
        der.Update_White_Noise_Nor(mix[0].data() + h * kHop, noise.data());
        DerByAwpe_IO hop = io;
        hop.pMicR = hop.pDelayR = re.data();
        hop.pMicI = hop.pDelayI = im.data();
        hop.pNoise = noise.data();
        der.UpdateDerSpeech(hop);
        if (h % perWindow == 0) {
            change.push_back(0.0);
            power.push_back(0.0);
        }
        for (int m = 0; m < kMics; ++m)
            for (int k = 0; k < kProc; ++k) {
                const int i = m * kStride + k;
                const cplx x(re[i], im[i]), d(io.pDerR[i], io.pDerI[i]);
                change.back() += std::norm(d - x);
                power.back() += std::norm(x);
            }
    }
    der.UnInitialization(&io);
    stft.Uninitialization();
    auto db = [&](size_t w) { return 10 * std::log10(change[w] / power[w]); };
    const size_t settled = size_t(kSettledS / kWindowS);
    ASSERT_GT(change.size(), settled);
    std::printf("change of the speech after %.0f s: %.1f dB\n", kSettledS, db(settled));
    for (size_t w = 0; w < size_t(kStartS / kWindowS); ++w) {
        std::printf("change of the speech in %2.0f..%2.0f s: %.1f dB\n", w * kWindowS, (w + 1) * kWindowS, db(w));
        EXPECT_LE(db(w), db(settled)) << "window from " << w * kWindowS << " s";
    }
}

}  // namespace
