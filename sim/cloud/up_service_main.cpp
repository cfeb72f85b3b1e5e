// cloud_up_sim: the loopback stand-in of the cloud service with its up channel, for the samples' run
// scripts. cloud_up_sim <certificate> <key> <port file>: serves on 127.0.0.1, writes its port to the
// file and runs until stdin closes. Channel registration answers a fixed channel id; every audio
// stream gets one dictation result and every text stream half a second of synthesis (wideband Speex
// in three results); at the end it
// prints how many data messages and stream ends arrived. Never installed.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>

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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: cloud_up_sim <certificate> <key> <port file>\n");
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
        up.setScript(script);
        cloudsim::ServerOptions options;
        options.certFile = argv[1];
        options.keyFile = argv[2];
        options.frameHandler = up.handler();
        options.httpScript = [](const cloudsim::HttpRequest& request) {
            std::printf("cloud_up_sim: %s %s\n", request.method.c_str(), request.target.c_str());
            std::fflush(stdout);
            cloudsim::HttpReply reply;
            reply.body = R"({"ret":0,"chid":"c1","uid":"u1"})";
            return reply;
        };
        cloudsim::TlsServer server(options);
        { std::ofstream(argv[3], std::ios::trunc) << server.port() << "\n"; }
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
        std::printf("cloud_up_sim: %zu data messages, %zu stream ends, %zu unreadable frames\n", messages.size(), ends,
                    up.badFrames());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
