// Suppression measured by stretches of a scene, after finding where the output lines up with it.
#include "demo_measure.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace corvane::demo {
namespace {

constexpr long kEnvelopeBlock = 32;  // samples per envelope value of the coarse search
// The coarse search can only land on multiples of 32 samples, so the fine search looks 64 samples
// to either side of it, two whole envelope steps.
constexpr long kFineSpan = 2 * kEnvelopeBlock;
constexpr double kFloor = 1e-12;  // keeps the logarithm of silence finite

// Sums the absolute samples of each block of 32 and then takes the mean off. Without that the
// all-positive envelopes would correlate strongly at any lag; with it only the rises and falls of
// level count. Samples after the last whole block are dropped, and a signal shorter than one block
// gives an empty envelope.
std::vector<double> Envelope(const Signal& s) {
    std::vector<double> e(s.size() / kEnvelopeBlock);
    for (size_t b = 0; b < e.size(); ++b) {
        double acc = 0.0;
        for (long i = 0; i < kEnvelopeBlock; ++i) acc += std::fabs(double(s[b * kEnvelopeBlock + i]));
        e[b] = acc;
    }
    double mean = 0.0;
    for (double v : e) mean += v;
    if (!e.empty()) mean /= double(e.size());
    for (double& v : e) v -= mean;
    return e;
}

// Normalised correlation of a[j] with b[j - lag] over the common span.
template <typename A, typename B>
double Correlation(const A& a, const B& b, long lag) {
    double ab = 0.0, aa = 0.0, bb = 0.0;
    const long na = long(a.size()), nb = long(b.size());
    // Starting at max(0, lag) keeps j - lag from going negative: lag 3 pairs a[3] with b[0], lag
    // -2 pairs a[0] with b[2].
    for (long j = std::max(0L, lag); j < na && j - lag < nb; ++j) {
        const double x = a[j], y = b[j - lag];
        ab += x * y;
        aa += x * x;
        bb += y * y;
    }
    // Silence on either side, or no overlap at all, counts as no correlation instead of dividing
    // by zero.
    return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// Mean square over [begin, end), and 0 for an empty range. The range itself is not checked here;
// Measure does that before calling.
double Power(const Signal& s, long begin, long end) {
    double acc = 0.0;
    for (long i = begin; i < end; ++i) acc += double(s[i]) * double(s[i]);
    return end > begin ? acc / double(end - begin) : 0.0;
}

}  // namespace

long FindLag(const Signal& out, const Signal& ref, long max_lag, long max_lead) {
    const std::vector<double> eo = Envelope(out), er = Envelope(ref);
    long best = 0;
    // Below the smallest possible correlation of -1, so the first lag tried is always taken. The
    // strict comparison then keeps the lowest lag among equals.
    double top = -2.0;
    // Here l counts envelope blocks, not samples. The division drops the remainder: a max_lag of
    // 100 tries up to block 3, which is 96 samples.
    for (long l = -max_lead / kEnvelopeBlock; l <= max_lag / kEnvelopeBlock; ++l) {
        const double c = Correlation(eo, er, l);
        if (c > top) {
            top = c;
            best = l * kEnvelopeBlock;
        }
    }
    long fine = best;
    top = -2.0;
    // Repeats the search on the samples themselves, one by one. A coarse result of 320 tries 256
    // to 384.
    for (long l = best - kFineSpan; l <= best + kFineSpan; ++l) {
        const double c = Correlation(out, ref, l);
        if (c > top) {
            top = c;
            fine = l;
        }
    }
    return fine;
}

// Each stretch adds its mean power to the pair of sums for its kind, so a short stretch weighs as
// much as a long one. The lag shifts only the range read from the output; microphone 0 is read at
// scene time.
Suppression Measure(const Signal& out, const Signal& mic0, const std::vector<Stretch>& stretches, long lag,
                    double settle_s) {
    Suppression s;
    s.lag = lag;
    s.complete = true;
    double echoIn = 0, echoOut = 0, noiseIn = 0, noiseOut = 0, talkIn = 0, talkOut = 0;
    bool firstFarEnd = true;
    for (const Stretch& st : stretches) {
        const long b = long((st.begin_s + settle_s) * corvane::scene::kSampleRate);
        const long e = long(st.end_s * corvane::scene::kSampleRate);
        // A stretch no longer than the settling time is skipped before firstFarEnd is touched, so
        // it does not use up the convergence stretch.
        if (e <= b) continue;
        // The canceller converges during the first far-end stretch and double talk is not measured.
        const bool farEnd = st.kind == corvane::scene::kStretchFarEnd;
        const bool measured = (farEnd && !firstFarEnd) || st.kind == corvane::scene::kStretchQuiet ||
                              st.kind == corvane::scene::kStretchTalker;
        // Cleared only after measured was worked out, since that test needs to know whether this
        // stretch is the first.
        if (farEnd) firstFarEnd = false;
        if (!measured) continue;
        // Checked before Power, which indexes without bounds. The stretch is left out of the sums
        // and the result marked incomplete, while the others still count.
        if (b + lag < 0 || e + lag > long(out.size()) || e > long(mic0.size())) {
            s.complete = false;
            continue;
        }
        const double pin = Power(mic0, b, e), pout = Power(out, b + lag, e + lag);
        if (farEnd) {
            echoIn += pin;
            echoOut += pout;
        } else if (st.kind == corvane::scene::kStretchQuiet) {
            noiseIn += pin;
            noiseOut += pout;
        } else {
            talkIn += pin;
            talkOut += pout;
        }
    }
    // Input over output, so a reduction is positive: 0.01 in and 0.00001 out give 30 dB. When no
    // stretch of a kind was measured both sums are 0 and the floors cancel to 0 dB.
    s.echo_db = 10.0 * std::log10((echoIn + kFloor) / (echoOut + kFloor));
    s.noise_db = 10.0 * std::log10((noiseIn + kFloor) / (noiseOut + kFloor));
    // Output over input, the reverse of the two above, so a talker made quieter comes out
    // negative.
    s.talker_db = 10.0 * std::log10((talkOut + kFloor) / (talkIn + kFloor));
    return s;
}

std::string Describe(const Suppression& s) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "echo reduced by %.1f dB, noise reduced by %.1f dB, talker level %+.1f dB "
                  "(against mic 0; output lag %ld samples)",
                  s.echo_db, s.noise_db, s.talker_db, s.lag);
    return text;
}

}  // namespace corvane::demo
