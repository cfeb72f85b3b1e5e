// File formats of the scene fixtures: capture frames and 16-bit WAV.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "scene.h"

namespace corvane::scene {
namespace {

// Turns in-memory channels into two on-disk forms, raw capture frames and 16-bit WAV, and reads
// WAV back. Both writers build the whole file image in memory first, with the shortest channel
// deciding the frame count, then write it in one call and report success only if the write and the
// close both succeed. WAV fields go through the byte helpers and so are little-endian on any host,
// while capture words are written as they lie in memory. The reader walks the RIFF chunks until it
// meets the samples.
constexpr int kCaptureChannels = 8;
constexpr int kRefChannels = 2;
constexpr int32_t k24BitMax = (1 << 23) - 1;
constexpr int32_t k24BitMin = -(1 << 23);

void PutLe(std::vector<unsigned char>& out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back((unsigned char)(v >> (8 * i)));
}

uint32_t GetLe(const unsigned char* p, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint32_t(p[i]) << (8 * i);
    return v;
}

// SIZE_MAX stands for "no channel seen", so an empty list gives 0 frames rather than a huge count.
size_t CommonLength(const Channels& chans) {
    size_t n = SIZE_MAX;
    for (const Signal& c : chans) n = std::min(n, c.size());
    return n == SIZE_MAX ? 0 : n;
}

}  // namespace

std::vector<int32_t> InterleaveCapture(const Channels& mics, const Channels& refs) {
    const size_t frames = CommonLength(mics);
    std::vector<int32_t> out(frames * kCaptureChannels, 0);
    for (size_t t = 0; t < frames; ++t) {
        for (int c = 0; c < kCaptureChannels; ++c) {
            float x = 0.0f;
            if (c < kMicCount && size_t(c) < mics.size()) x = mics[c][t];
            // Wraps to a huge value for the microphone channels, so r may be used only after the c
            // >= kMicCount test below.
            const size_t r = size_t(c - kMicCount);
            // A reference shorter than the microphones is padded with silence, and a longer one is
            // cut at their length.
            if (c >= kMicCount && r < refs.size() && t < refs[r].size()) x = refs[r][t];
            long v = std::lround(double(x) * 256.0);
            // Full scale just misses the 24-bit range: 32768 * 256 = 8388608 is clamped to
            // 8388607, which would otherwise overflow the 32-bit word in the next step.
            v = std::clamp<long>(v, k24BitMin, k24BitMax);
            // Multiplying moves the value into the top 24 bits without left-shifting a negative
            // number: x = 1.5 gives 384, then 98304.
            out[t * kCaptureChannels + c] = int32_t(v * 256);
        }
    }
    static_assert(kCaptureChannels == kMicCount + kRefChannels, "capture layout");
    return out;
}

bool WriteCapture(const std::string& path, const Channels& mics, const Channels& refs) {
    const std::vector<int32_t> frames = InterleaveCapture(mics, refs);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const size_t n = std::fwrite(frames.data(), sizeof(int32_t), frames.size(), f);
    // fclose comes first in the test so that the file is closed even after a short write.
    return std::fclose(f) == 0 && n == frames.size();
}

bool WriteWav16(const std::string& path, const Channels& channels) {
    const size_t frames = CommonLength(channels);
    const uint32_t nch = uint32_t(channels.size());
    const uint32_t data_bytes = uint32_t(frames * nch * 2);
    std::vector<unsigned char> out;
    out.reserve(44 + data_bytes);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: 44 header bytes - 8 = 36, plus the samples.
    PutLe(out, 36 + data_bytes, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    PutLe(out, 16, 4);
    PutLe(out, 1, 2);  // PCM
    PutLe(out, nch, 2);
    PutLe(out, kSampleRate, 4);
    PutLe(out, kSampleRate * nch * 2, 4);
    PutLe(out, nch * 2, 2);
    PutLe(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    PutLe(out, data_bytes, 4);
    for (size_t t = 0; t < frames; ++t)
        for (const Signal& c : channels) {
            const long v = std::clamp<long>(std::lround(c[t]), -32768, 32767);
            // The low two bytes of the two's complement value are the sample: -1 is stored as FF
            // FF.
            PutLe(out, uint32_t(int32_t(v)), 2);
        }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const size_t n = std::fwrite(out.data(), 1, out.size(), f);
    return std::fclose(f) == 0 && n == out.size();
}

bool ReadWav16(const std::string& path, Channels* channels) {
    if (!channels) return false;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<unsigned char> b;
    unsigned char chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + got);
    std::fclose(f);
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) || std::memcmp(b.data() + 8, "WAVE", 4)) return false;
    uint32_t nch = 0, bits = 0;
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const uint32_t len = GetLe(&b[pos + 4], 4);
        const size_t body = pos + 8;
        // The loop condition keeps body within the buffer, so this subtraction cannot wrap; a
        // chunk claiming more bytes than remain ends the read.
        if (len > b.size() - body) return false;
        if (!std::memcmp(&b[pos], "fmt ", 4) && len >= 16) {
            nch = GetLe(&b[body + 2], 2);
            bits = GetLe(&b[body + 14], 2);
        } else if (!std::memcmp(&b[pos], "data", 4)) {
            // The format chunk has to come before the samples, since nch is still 0 until it is
            // read.
            if (nch == 0 || bits != 16) return false;
            // A trailing partial frame is dropped: 10 bytes of stereo give 2 frames.
            const size_t frames = len / (2 * nch);
            channels->assign(nch, Signal(frames));
            for (size_t t = 0; t < frames; ++t)
                for (uint32_t c = 0; c < nch; ++c)
                    (*channels)[c][t] = float(int16_t(GetLe(&b[body + (t * nch + c) * 2], 2)));
            return true;
        }
        // Chunks are padded to an even length that len does not count: a 5-byte body takes 6
        // bytes.
        pos = body + len + (len & 1);
    }
    return false;
}

}  // namespace corvane::scene
