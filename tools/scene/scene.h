// Synthetic audio scenes for the tests, tools and demo: sources at known angles on the
// six-microphone 35 mm circle, room responses, noise fields and the board's file formats.
// Test and tool code only; never linked into a product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::scene {

constexpr int kSampleRate = 16000;
constexpr int kMicCount = 6;
constexpr double kArrayRadius = 0.035;  // metres; mic i sits at angle i*60 degrees
constexpr double kSpeedOfSound = 343.0;
constexpr double kTailStd = 0.05;  // initial standard deviation of a room response's diffuse tail

// 16 kHz samples on the 16-bit scale (full scale +-32768).
using Signal = std::vector<float>;
using Channels = std::vector<Signal>;

// Voiced syllables (harmonics of a gliding pitch, shaped by formants) separated by pauses.
Signal SpeechLike(size_t samples, uint32_t seed, double rms = 3000.0);
Signal WhiteNoise(size_t samples, uint32_t seed, double rms);
Signal PinkNoise(size_t samples, uint32_t seed, double rms);

// 1.0 at direct_delay, then a Gaussian tail (kTailStd) decaying by 60 dB per t60_seconds.
Signal RoomResponse(size_t taps, double t60_seconds, uint32_t seed, size_t direct_delay = 0);
// Causal linear convolution, truncated to x.size().
Signal Convolve(const Signal& x, const Signal& h);

// The source as a far-field plane wave from azimuth_deg (measured from mic 0 toward mic 1),
// with exact fractional delays relative to the array centre.
Channels PlaneWave(const Signal& s, double azimuth_deg);
// Plane wave plus an independent decaying tail per microphone; the direct part alone is
// written to *direct when it is given.
Channels Reverberant(const Signal& s, double azimuth_deg, double t60_seconds, size_t taps, uint32_t seed,
                     Channels* direct = nullptr);
// The board's own loudspeaker: a point source a few centimetres from the array, distance_m out from
// the array's centre toward azimuth_deg in the microphones' plane and below_m under that plane. By
// default it sits under the array, a little off its centre: the microphones hear it 2.5-3.3 samples
// after it plays and within 2.4 dB of each other (a loudspeaker beside a microphone would clip that
// one long before the others).
struct Loudspeaker {
    double azimuth_deg = 0.0;
    double distance_m = 0.015;
    double below_m = 0.05;
};
// Samples between the reference and the sound leaving the loudspeaker (the converters); it also
// holds the fractional delay's windowed sinc, kFractionalHalfTaps on either side of its centre.
constexpr size_t kConverterLatency = 16;
constexpr int kFractionalHalfTaps = 16;
// Metres from the loudspeaker to mic m.
double LoudspeakerDistance(const Loudspeaker& at, int m);
// The loudspeaker's echo of s (its reference) at the microphones. Mic m hears it latency samples
// plus LoudspeakerDistance / kSpeedOfSound later (a Kaiser-windowed sinc of kFractionalHalfTaps a
// side centred there), spread as 1/distance (gain 1 at the distance of the array's centre), then an
// independent decaying tail per microphone as in Reverberant, 2 ms after the direct sound and taps
// long. With latency >= kFractionalHalfTaps nothing of the echo comes before its reference, as on a
// real board. The direct part alone is written to *direct when it is given.
Channels LoudspeakerEcho(const Signal& s, const Loudspeaker& at, double t60_seconds, size_t taps, uint32_t seed,
                         size_t latency = kConverterLatency, Channels* direct = nullptr);
// Spherically isotropic noise field for the array (coherence sinc(k d) between mics).
Channels DiffuseNoise(size_t samples, uint32_t seed, double rms, bool pink = false);

double Rms(const Signal& s, size_t begin = 0, size_t end = SIZE_MAX);
void AddScaled(Signal& dst, const Signal& src, double gain);
void AddScaled(Channels& dst, const Channels& src, double gain);
// The gain to apply to noise so that signal over gain*noise is snr_db.
double GainForSnr(const Signal& signal, const Signal& noise, double snr_db);

// Interleaved 8-channel 32-bit capture frames (6 mics, then 2 references) as the capture
// driver delivers them: 24 significant bits in the top of each word, so a sample x becomes
// round(x*256) << 8. Missing reference channels are silent.
std::vector<int32_t> InterleaveCapture(const Channels& mics, const Channels& refs);
bool WriteCapture(const std::string& path, const Channels& mics, const Channels& refs);

// Interleaved 16-bit PCM WAV at 16 kHz, rounded with saturation.
bool WriteWav16(const std::string& path, const Channels& channels);
bool ReadWav16(const std::string& path, Channels* channels);

// A stretch of a scene in which one thing happens; times in seconds.
struct Stretch {
    double begin_s = 0.0;
    double end_s = 0.0;
    std::string kind;  // kStretchFarEnd, kStretchQuiet, kStretchTalker or kStretchDoubleTalk
};
constexpr const char* kStretchFarEnd = "far-end";  // loudspeaker only (and noise)
constexpr const char* kStretchQuiet = "quiet";     // noise only
constexpr const char* kStretchTalker = "talker";   // talker only (and noise)
constexpr const char* kStretchDoubleTalk = "double-talk";

// A scene laid out in stretches so that echo and noise suppression can be measured apart:
// far-end only (first 30%), quiet (15%), talker only (25%), far-end only again (15%), double
// talk (15%). The talker is a plane wave from azimuth_deg, the echo the loudspeaker's (a Loudspeaker
// toward 0 degrees, its echo after kConverterLatency) scaled by echo_db, diffuse pink noise at snr_db
// below the talker at mic 0.
struct StretchScene {
    Channels mics;   // six microphones
    Channels refs;   // the two loudspeaker references
    Signal talker;   // the talker at its source
    Signal speaker;  // the loudspeaker signal
    std::vector<Stretch> stretches;
    double pattern_at_s = -1.0;  // where the wake pattern starts, when the scene carries one
};
// With a pattern, the talker says it in the middle of the talker-only stretch instead of speaking
// there (0.3 s of silence on either side).
StretchScene MakeStretchScene(double seconds, double azimuth_deg, double snr_db, double echo_db, uint32_t seed,
                              const Signal& pattern = Signal());
// One line per stretch: "<begin_s> <end_s> <kind>".
bool WriteStretches(const std::string& path, const std::vector<Stretch>& stretches);
bool ReadStretches(const std::string& path, std::vector<Stretch>* stretches);

// A designed wake pattern as its generator (tools/gen_ivw_res) writes it to pattern.txt: one tone
// complex per line, "<f0 Hz> <duration ms>", each the harmonics of f0 below 4 kHz (at most five)
// with 5 ms ramps.
struct PatternTone {
    double f0 = 0.0;
    int ms = 0;
};
constexpr int kPatternHarmonics = 5;
constexpr int kPatternMaxTones = 64;
// False (with the reason in *error) for a missing file, a malformed line, f0 outside (0, 4000) Hz,
// a duration outside [10, 2000] ms, no tone or more than kPatternMaxTones; *tones is then empty.
bool ReadPattern(const std::string& path, std::vector<PatternTone>* tones, std::string* error);
// The pattern at the given RMS over its whole length.
Signal PatternSignal(const std::vector<PatternTone>& tones, double rms);
size_t PatternSamples(const std::vector<PatternTone>& tones);

}  // namespace corvane::scene
