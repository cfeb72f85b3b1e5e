// The designed wake pattern read from its generator's file and rendered as the talker of a scene.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "scene.h"

namespace corvane::scene {

namespace {

// Parses a pattern file into a checked list of tones and renders such a list as one signal at a
// requested level. The tones follow each other without a gap, each with its own phase start and
// ramps, and the level is set once at the end over the whole signal.
constexpr double kPi = 3.14159265358979323846;
constexpr double kHarmonicCeilingHz = 4000.0;
constexpr size_t kRampSamples = 80;  // 5 ms
constexpr int kMinToneMs = 10;
constexpr int kMaxToneMs = 2000;

}  // namespace

bool ReadPattern(const std::string& path, std::vector<PatternTone>* tones, std::string* error) {
    tones->clear();
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::string line;
    // n counts blank lines too, so the number in an error message matches the file.
    for (int n = 1; std::getline(in, line); ++n) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::istringstream fields(line);
        PatternTone t;
        std::string rest;
        // A successful read into rest means a third field, which is refused. A fractional duration
        // fails the same way: "10.5" is read as 10 and leaves ".5".
        if (!(fields >> t.f0 >> t.ms) || (fields >> rest) || !(t.f0 > 0.0 && t.f0 < kHarmonicCeilingHz) ||
            t.ms < kMinToneMs || t.ms > kMaxToneMs) {
            *error = path + ":" + std::to_string(n) + ": expected \"<f0 Hz in (0, 4000)> <ms in [10, 2000]>\"";
            tones->clear();
            return false;
        }
        if (tones->size() == static_cast<size_t>(kPatternMaxTones)) {
            *error = path + ": more than " + std::to_string(kPatternMaxTones) + " tones";
            tones->clear();
            return false;
        }
        tones->push_back(t);
    }
    if (tones->empty()) {
        *error = path + ": no tone";
        return false;
    }
    return true;
}

size_t PatternSamples(const std::vector<PatternTone>& tones) {
    size_t n = 0;
    for (const PatternTone& t : tones) n += static_cast<size_t>(t.ms) * kSampleRate / 1000;
    return n;
}

Signal PatternSignal(const std::vector<PatternTone>& tones, double rms) {
    Signal s(PatternSamples(tones), 0.0f);
    size_t pos = 0;
    for (const PatternTone& t : tones) {
        // Has to stay the same expression as in PatternSamples, which sized s; otherwise pos + i
        // could run past its end.
        const size_t n = static_cast<size_t>(t.ms) * kSampleRate / 1000;
        for (size_t i = 0; i < n; ++i) {
            double x = 0.0;
            // Each harmonic starts at phase h, so that the complex does not peak at its onset.
            for (int h = 1; h <= kPatternHarmonics && h * t.f0 < kHarmonicCeilingHz; ++h)
                x += std::sin(2.0 * kPi * h * t.f0 * static_cast<double>(i) / kSampleRate + h);
            // Rises from 0 at the first sample to 1 at sample 80 and mirrors that at the end. The
            // shortest tone, 10 ms or 160 samples, is all ramp and peaks at 79/80.
            const double ramp = std::min(1.0, static_cast<double>(std::min(i, n - 1 - i)) / kRampSamples);
            s[pos + i] = static_cast<float>(x * ramp);
        }
        pos += n;
    }
    // The ramps count towards the RMS, so the steady part of a tone lies a little above the
    // requested level.
    const double r = Rms(s);
    if (r > 0.0)
        for (float& v : s) v = static_cast<float>(v * rms / r);
    return s;
}

}  // namespace corvane::scene
