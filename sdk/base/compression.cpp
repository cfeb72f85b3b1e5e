/*
 * Streams bytes through zlib in fixed steps, appending each filled part of a stack buffer to the
 * caller's text. The masked pair builds on the plain one: deflateAndXor compresses and then masks,
 * and xorAndInflate undoes this in the reverse order. Both directions end the zlib stream after
 * the loop, which frees its internal state.
 */
#include "compression.h"

#include <zlib.h>

#include "obscure.h"

namespace {

constexpr int kStepSize = 16384;
// Window bits that ask zlib for the gzip header and trailer with a 32 KiB window.
constexpr int kGzipWindowBits = 31;
constexpr int kMemoryLevel = 8;

// A null pointer is fine with length 0, the empty input.
bool usableInput(const char* data, int length) { return length >= 0 && (data != nullptr || length == 0); }

}  // namespace

void compressData(const char* data, int length, std::string& out, bool gzip, int level) {
    if (!usableInput(data, length)) {
        return;
    }
    // Zeroing the struct leaves the allocator hooks null, which makes zlib use its default ones.
    z_stream stream{};
    const int started =
        gzip ? deflateInit2(&stream, level, Z_DEFLATED, kGzipWindowBits, kMemoryLevel, Z_DEFAULT_STRATEGY)
             : deflateInit(&stream, level);
    if (started != Z_OK) {
        return;
    }
    unsigned char output[kStepSize];
    int offset = 0;
    // The step that reaches the end of the input finishes the stream; the empty input is one such step.
    do {
        // A length of 40000 is fed as 16384, 16384 and 7232 bytes, the last one with Z_FINISH.
        const int step = length - offset < kStepSize ? length - offset : kStepSize;
        const int flush = offset + step >= length ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data)) + offset;
        stream.avail_in = static_cast<uInt>(step);
        do {
            stream.next_out = output;
            stream.avail_out = kStepSize;
            deflate(&stream, flush);
            out.append(reinterpret_cast<const char*>(output), kStepSize - stream.avail_out);
        } while (stream.avail_out == 0);
        // A completely filled output buffer may mean that more is pending, so the loop above runs
        // until deflate leaves room; by then this step's input is consumed.
        offset += step;
    } while (offset < length);
    deflateEnd(&stream);
}

bool decompressData(const char* data, int length, std::string& out, bool gzip) {
    if (!usableInput(data, length)) {
        return false;
    }
    z_stream stream{};
    const int started = gzip ? inflateInit2(&stream, kGzipWindowBits) : inflateInit(&stream);
    if (started != Z_OK) {
        return false;
    }
    unsigned char output[kStepSize];
    bool ended = false;
    bool broken = false;
    // Empty input skips the loop and so returns false. Bytes after the end of the stream are
    // ignored.
    for (int offset = 0; offset < length && !ended && !broken;) {
        const int step = length - offset < kStepSize ? length - offset : kStepSize;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data)) + offset;
        stream.avail_in = static_cast<uInt>(step);
        do {
            stream.next_out = output;
            stream.avail_out = kStepSize;
            const int result = inflate(&stream, Z_NO_FLUSH);
            out.append(reinterpret_cast<const char*>(output), kStepSize - stream.avail_out);
            if (result == Z_STREAM_END) {
                // Only this result counts as success. Z_BUF_ERROR is not treated as damage,
                // because it just means that inflate needs the next step's input.
                ended = true;
            } else if (result == Z_DATA_ERROR || result == Z_NEED_DICT || result == Z_MEM_ERROR) {
                broken = true;
            }
        } while (stream.avail_out == 0 && !ended && !broken);
        offset += step;
    }
    inflateEnd(&stream);
    return ended;
}

void deflateAndXor(const char* data, int length, int mask, std::string& out) {
    compressData(data, length, out, false, Z_DEFAULT_COMPRESSION);
    xorBytes(out, mask);
}

bool xorAndInflate(std::string& text, int length, int mask, std::string& out) {
    // The unmasking comes before the length check, so text is changed even when a negative length
    // makes the call fail.
    xorBytes(text, mask);
    if (length < 0) {
        return false;
    }
    // Clamped to what text holds: 10 bytes with length 64 inflates 10. The cast to size_t relies
    // on negative lengths being gone by now.
    const int available = text.size() < static_cast<size_t>(length) ? static_cast<int>(text.size()) : length;
    return decompressData(text.data(), available, out, false);
}
