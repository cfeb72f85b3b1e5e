// cloud_up_sim: the loopback stand-in of the cloud service with its up channel, for the samples' run
// scripts. cloud_up_sim <certificate> <key> <port file> [knobs]: serves on 127.0.0.1, writes its port
// to the file and runs until stdin closes. Channel registration answers a fixed channel id; every audio
// stream gets one dictation result and every text stream half a second of synthesis (wideband Speex
// in three results). At the end it prints how many data messages and stream ends arrived, and for
// each audio stream whether all of it arrived. Never installed.
//
// The knobs (the fourth argument, else the environment's CLOUD_UP_SIM_KNOBS; comma separated) make
// the service misbehave as a real one may:
//   slow=MS          pause MS before reading each frame's data (a slow link)
//   split            every TLS record carries one byte (a split answer)
//   early-close=N    close the first link (close notification) as its N-th data message arrives
//   clean-close=N    the same after a WebSocket close frame
//   broken=N         drop the first link's TCP connection, without a close notification, at its N-th
//   duplicate        the dictation result is sent twice
//
// With CLOUD_UP_SIM_RECORD=<folder> it also writes what reached it there when it ends, for comparing
// two builds of the SDK (scripts/compare_outputs.sh): http.txt (each request's head and body),
// ws_heads.txt (each connection's request head), ws_frames.txt (each WebSocket payload's size, in
// arrival order) and msgNNN.bin (each opened data message, serialised again).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "speex_synthesis.h"
#include "tls_server.h"
#include "up_channel.h"

namespace {

cloudsim::ScriptedResult result(const std::string& sub, const std::string& content) {
    cloudsim::ScriptedResult r;
    r.sub = sub;
    r.cmd = sub;
    r.content = content;
    r.status = 2;
    r.lrst = true;
    return r;
}

std::size_t knobNumber(const std::string& knob, const std::string& value) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n == 0 || n > 1000000) {
        throw std::runtime_error("cloud_up_sim: knob " + knob + " needs a positive number, not '" + value + "'");
    }
    return n;
}

// Applies the comma-separated knobs; throws on one it does not know.
void applyKnobs(const std::string& knobs, cloudsim::UpScript* script, cloudsim::ServerOptions* options) {
    std::istringstream in(knobs);
    std::string knob;
    while (std::getline(in, knob, ',')) {
        if (knob.empty()) {
            continue;
        }
        const std::size_t eq = knob.find('=');
        const std::string name = knob.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : knob.substr(eq + 1);
        if (name == "slow") {
            options->readDelayMs = static_cast<int>(knobNumber(name, value));
        } else if (name == "split" && value.empty()) {
            options->singleByteWrites = true;
        } else if (name == "early-close" || name == "clean-close" || name == "broken") {
            script->closeAfter = knobNumber(name, value);
            script->closeLinks = 1;
            script->closeFrame = name == "clean-close";
            script->closeDrop = name == "broken";
        } else if (name == "duplicate" && value.empty()) {
            for (cloudsim::ScriptedResult& r : script->resultsByPrefix["audio-"]) {
                r.copies = 2;
            }
        } else {
            throw std::runtime_error("cloud_up_sim: unknown knob '" + knob + "'");
        }
    }
}

// Speex frames (a length byte each) in the stream's bytes; -1 when they do not parse as such.
long speexFrameCount(const std::string& bytes) {
    long frames = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto length = static_cast<unsigned char>(bytes[at]);
        if (length == 0 || length > 127 || at + 1 + length > bytes.size()) {
            return -1;
        }
        at += 1 + length;
        ++frames;
    }
    return frames;
}

// One line per audio stream: "complete" when every frame from 1 to the end frame arrived (a frame sent
// again after a broken link must carry the same bytes), with the audio it carried.
void reportStreams(const std::vector<XELUDataMsg::XELUCSMsg>& messages) {
    struct Stream {
        std::map<int, std::string> frames;
        int endFrame = 0;
        std::size_t resent = 0;
        std::size_t changed = 0;
    };
    std::map<std::string, Stream> streams;
    for (const XELUDataMsg::XELUCSMsg& m : messages) {
        const auto& data = m.muploadrequest().mdata();
        const std::string& id = data.mstreaminfo().mstreamid();
        if (id.rfind("audio-", 0) != 0) {
            continue;
        }
        Stream& s = streams[id];
        const int frameId = m.muploadrequest().mframeid();
        const std::string& bytes = data.mcontent().mcontentdata();
        const auto found = s.frames.find(frameId);
        if (found != s.frames.end()) {
            ++s.resent;
            s.changed += found->second != bytes ? 1 : 0;
        } else {
            s.frames[frameId] = bytes;
        }
        const int status = data.mstreaminfo().mdatastatus();
        if (status == 2 || status == 3) {
            s.endFrame = frameId;
        }
    }
    for (const auto& entry : streams) {
        const Stream& s = entry.second;
        std::string content;
        std::string missingIds;
        std::size_t missing = 0;
        const int last = s.endFrame != 0 ? s.endFrame : (s.frames.empty() ? 0 : s.frames.rbegin()->first);
        for (int id = 1; id <= last; ++id) {
            const auto found = s.frames.find(id);
            if (found == s.frames.end()) {
                ++missing;
                missingIds += " " + std::to_string(id);
            } else {
                content += found->second;
            }
        }
        const bool complete = s.endFrame != 0 && missing == 0 && s.changed == 0 &&
                              s.frames.size() == static_cast<std::size_t>(s.endFrame);
        const long speexFrames = speexFrameCount(content);
        std::printf(
            "cloud_up_sim: stream %s %s: %zu frames, end frame %d, %zu missing%s, %zu sent again (%zu changed), "
            "%zu bytes, %ld speex frames\n",
            entry.first.c_str(), complete ? "complete" : "incomplete", s.frames.size(), s.endFrame, missing,
            missingIds.empty() ? "" : (" (" + missingIds.substr(1) + ")").c_str(), s.resent, s.changed, content.size(),
            speexFrames);
    }
}

// What reached the service, kept for CLOUD_UP_SIM_RECORD.
struct Recording {
    std::mutex mutex;
    std::string http;                     // guarded by mutex
    std::vector<std::size_t> frameSizes;  // guarded by mutex
};

void writeRecording(const std::string& dir, Recording& recording, cloudsim::TlsServer& server,
                    const std::vector<XELUDataMsg::XELUCSMsg>& messages) {
    std::lock_guard<std::mutex> lock(recording.mutex);
    std::ofstream(dir + "/http.txt", std::ios::binary) << recording.http;
    std::ofstream heads(dir + "/ws_heads.txt", std::ios::binary);
    for (const cloudsim::ConnectionRecord& c : server.finished()) {
        heads << "=== connection: handshake " << (c.handshakeOk ? "ok" : "failed") << ", " << c.frames.size()
              << " frames\n"
              << c.head << "\n";
    }
    std::ofstream frames(dir + "/ws_frames.txt", std::ios::binary);
    for (std::size_t size : recording.frameSizes) {
        frames << size << " bytes\n";
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "/msg%03zu.bin", i + 1);
        std::ofstream(dir + name, std::ios::binary) << messages[i].SerializeAsString();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: cloud_up_sim <certificate> <key> <port file> [knobs]\n");
        return 2;
    }
    try {
        cloudsim::UpChannel up;
        cloudsim::UpScript script;
        script.resultsByPrefix["audio-"] = {result("iat", R"({"text":"今天天气怎么样"})")};
        std::vector<int16_t> tone(8000);
        for (std::size_t i = 0; i < tone.size(); ++i) {
            tone[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
        }
        script.resultsByPrefix["text-"] = cloudsim::speexSynthesis(tone, true, 8, 3);
        cloudsim::ServerOptions options;
        const char* fromEnvironment = std::getenv("CLOUD_UP_SIM_KNOBS");
        const std::string knobs = argc == 5 ? argv[4] : (fromEnvironment != nullptr ? fromEnvironment : "");
        applyKnobs(knobs, &script, &options);
        if (!knobs.empty()) {
            std::printf("cloud_up_sim: knobs %s\n", knobs.c_str());
        }
        up.setScript(script);
        options.certFile = argv[1];
        options.keyFile = argv[2];
        const char* recordDir = std::getenv("CLOUD_UP_SIM_RECORD");
        Recording recording;
        options.frameHandler = [&recording, handler = up.handler()](const std::string& path,
                                                                    const std::string& payload) {
            {
                std::lock_guard<std::mutex> lock(recording.mutex);
                recording.frameSizes.push_back(payload.size());
            }
            return handler(path, payload);
        };
        options.httpScript = [&recording](const cloudsim::HttpRequest& request) {
            {
                std::lock_guard<std::mutex> lock(recording.mutex);
                recording.http += "=== request\n" + request.head + "\n=== body\n" + request.body + "\n";
            }
            std::printf("cloud_up_sim: %s %s\n", request.method.c_str(), request.target.c_str());
            std::fflush(stdout);
            cloudsim::HttpReply reply;
            reply.body = R"({"ret":0,"chid":"c1","uid":"u1"})";
            return reply;
        };
        cloudsim::TlsServer server(options);
        { std::ofstream(argv[3], std::ios::trunc) << server.listenPort() << "\n"; }
        char ignored;
        while (std::cin.get(ignored)) {
        }
        server.stop();
        std::size_t ends = 0;
        const auto messages = up.messages();
        for (const XELUDataMsg::XELUCSMsg& m : messages) {
            const auto& info = m.muploadrequest().mdata().mstreaminfo();
            ends += (info.mdatastatus() == 2 || info.mdatastatus() == 3) ? 1 : 0;
        }
        reportStreams(messages);
        if (recordDir != nullptr) {
            writeRecording(recordDir, recording, server, messages);
        }
        for (const XELUDataMsg::XELUCSMsg& m : up.cutMessages()) {
            const auto& info = m.muploadrequest().mdata().mstreaminfo();
            std::printf("cloud_up_sim: lost with a link: stream %s frame %d, data status %d\n",
                        info.mstreamid().c_str(), m.muploadrequest().mframeid(), static_cast<int>(info.mdatastatus()));
        }
        std::printf("cloud_up_sim: %zu data messages, %zu stream ends, %zu unreadable frames, %zu lost with a link\n",
                    messages.size(), ends, up.badFrames(), up.cutFrames());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
