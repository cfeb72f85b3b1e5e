/*
 * Encodes PCM with libspeex into length-prefixed frames and deals the resulting byte stream out
 * over the scripted results of one synthesis. The cut ignores frame limits, so a receiver has to
 * join the contents in order before it can walk the frames.
 */
#include "speex_synthesis.h"

#include <speex/speex.h>

namespace cloudsim {

std::string speexFrames(const std::vector<int16_t>& pcm, bool wideband, int quality) {
    void* state = speex_encoder_init(wideband ? &speex_wb_mode : &speex_nb_mode);
    int q = quality;
    speex_encoder_ctl(state, SPEEX_SET_QUALITY, &q);
    int frameSamples = 0;
    speex_encoder_ctl(state, SPEEX_GET_FRAME_SIZE, &frameSamples);
    SpeexBits bits;
    speex_bits_init(&bits);
    std::string out;
    std::vector<spx_int16_t> frame(static_cast<std::size_t>(frameSamples));
    // The encoder state carries over from frame to frame, only the bits start afresh. With
    // 320-sample wideband frames, 700 samples give two frames and the last 60 are left out.
    for (std::size_t at = 0; at + frame.size() <= pcm.size(); at += frame.size()) {
        frame.assign(pcm.begin() + static_cast<long>(at), pcm.begin() + static_cast<long>(at + frame.size()));
        speex_bits_reset(&bits);
        speex_encode_int(state, frame.data(), &bits);
        char bytes[256];
        // The length byte is signed on the wire: a frame is at most 127 bytes (quality 10 wideband: 106).
        const int n = speex_bits_write(&bits, bytes, 127);
        out.push_back(static_cast<char>(n));
        out.append(bytes, static_cast<std::size_t>(n));
    }
    speex_bits_destroy(&bits);
    speex_encoder_destroy(state);
    return out;
}

std::vector<ScriptedResult> speexSynthesis(const std::vector<int16_t>& pcm, bool wideband, int quality, int blocks,
                                           const std::string& sid) {
    const std::string audio = speexFrames(pcm, wideband, quality);
    const std::string dte = std::string(wideband ? "speex-wb;" : "speex;") + std::to_string(quality);
    std::vector<ScriptedResult> out;
    // blocks must be at least 1, as it divides here. The division rounds down and the last block
    // takes the rest: 1000 bytes in 3 blocks give 333, 333 and 334.
    const std::size_t step = audio.size() / static_cast<std::size_t>(blocks);
    for (int i = 0; i < blocks; ++i) {
        const bool last = i == blocks - 1;
        ScriptedResult r;
        r.sub = "tts";
        r.cmd = "tts";
        r.sid = sid;
        r.frameId = i + 1;
        // A single block is first and last at once and gets 3; two blocks get 0, 2 and three get
        // 0, 1, 2.
        const int dts = blocks == 1 ? 3 : (i == 0 ? 0 : (last ? 2 : 1));
        r.status = dts;
        r.content = audio.substr(step * static_cast<std::size_t>(i), last ? std::string::npos : step);
        r.contentArgs = "{\"dte\":\"" + dte + "\",\"dtf\":\"audio/L16;rate=" + (wideband ? "16000" : "8000") +
                        "\",\"dts\":" + std::to_string(dts) + "}";
        out.push_back(r);
    }
    return out;
}

}  // namespace cloudsim
