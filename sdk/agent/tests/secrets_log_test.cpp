// One whole run of the agent against the loopback cloud with every secret field of the configuration
// set to a marked value: login, parameters set again, an utterance with its result, data logs and the
// process and session logs on. Afterwards no file the run wrote holds a marked value, neither as it
// stands nor in the obscured forms the SDK writes (XOR mask, Base64 of it, deflated caches).
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "compression.h"
#include "obscure.h"
#include "process_logger.h"
#include "waiting_sink.h"

namespace {

using M = xelu::IXELUMessage;

std::string base64Decode(const std::string& text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const std::string::size_type v = kAlphabet.find(c);
        if (v == std::string::npos) {
            break;
        }
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

bool isBase64Char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; }

// The file's bytes and every decoding of them the SDK's obscuring could call for.
std::vector<std::string> readings(const std::string& bytes) {
    std::vector<std::string> out{bytes};
    std::string masked = bytes;
    xorBytes(masked, kObscureMask);
    out.push_back(masked);
    for (bool gzip : {false, true}) {
        std::string inflated;
        decompressData(masked.data(), static_cast<int>(masked.size()), inflated, gzip);
        out.push_back(inflated);
        inflated.clear();
        decompressData(bytes.data(), static_cast<int>(bytes.size()), inflated, gzip);
        out.push_back(inflated);
    }
    for (std::string::size_type at = 0; at < bytes.size();) {
        if (!isBase64Char(bytes[at])) {
            ++at;
            continue;
        }
        std::string::size_type end = at;
        while (end < bytes.size() && isBase64Char(bytes[end])) {
            ++end;
        }
        if (end - at >= 12) {
            std::string decoded = base64Decode(bytes.substr(at, end - at));
            xorBytes(decoded, kObscureMask);
            out.push_back(decoded);
        }
        at = end;
    }
    return out;
}

// Waited on, and every line handed on to the process logger's files.
class ForwardingSink : public WaitingSink {
public:
    ForwardingSink() : WaitingSink(Match::Part) {}
    ~ForwardingSink() override { uninstall(); }
    void writeLine(bool net, const char* level, const std::string& tag, int line, const char* text) override {
        WaitingSink::writeLine(net, level, tag, line, text);
        if (previous() != nullptr) {
            previous()->writeLine(net, level, tag, line, text);
        }
    }
};

TEST(SecretsInLogs, NoMarkedSecretReachesAnyFileTheRunWrote) {
    AgentFixture f;
    // Lines go on to the process logger's files, not only to a test's sink; the session channel too.
    f.sink.reset();
    ForwardingSink sink;
    xelu::XELUSetting::setNetLogLevel(xelu::LOG_INFO);

    cloudsim::UpScript script;
    cloudsim::ScriptedResult result;
    result.content = R"({"text":"fine"})";
    script.resultsByPrefix["audio-"] = {result};
    f.up.setScript(script);

    const std::vector<std::string> secrets = {"MkSecKey-4f1",    "MkSecPwd-4f2",     "MkSecPassword-4f3",
                                              "MkSecEncKey-4f4", "MkSecUserPwd-4f5", "MkSecKey2-4f6",
                                              "MkSecPwd2-4f7"};
    Json::Value extra(Json::objectValue);
    extra["login"]["key"] = secrets[0];
    extra["login"]["pwd"] = secrets[1];
    extra["login"]["password"] = secrets[2];
    extra["login"]["encrypt_key"] = secrets[3];
    extra["userparams"]["password"] = secrets[4];
    extra["log"]["save_datalog"] = "1";
    extra["log"]["datalog_path"] = f.fixture->dir.path() + "datalog/";
    f.create(extra);
    Json::Value again = f.config(extra);
    again["login"]["key"] = secrets[5];
    again["login"]["pwd"] = secrets[6];
    f.send(M::CMD_SET_PARAMS, 0, 0, JsonUtil::toString(again));

    f.send(M::CMD_WAKEUP);
    ASSERT_TRUE(f.listener.waitFor(xelu::IXELUEvent::EVENT_WAKEUP));
    // The speech module starts the dictation unit on its own thread; audio before that is not taken.
    ASSERT_TRUE(sink.waitFor("IatUnit started."));
    std::string pcm(1280, '\0');
    for (int block = 0; block < 25; ++block) {
        for (std::size_t i = 0; i < pcm.size(); ++i) {
            pcm[i] = static_cast<char>((i * 7 + block * 13) & 0x3F);
        }
        f.send(M::CMD_WRITE, 0, 0, "data_type=audio,sample_rate=16000", pcm);
    }
    f.send(M::CMD_STOP_WRITE, 0, 0, "data_type=audio");
    if (!f.listener.waitFor(xelu::IXELUEvent::EVENT_RESULT)) {
        std::string seen;
        for (const SeenEvent& e : f.listener.events()) seen += e.text() + " " + e.info + "\n";
        FAIL() << "the utterance got no result; events:\n"
               << seen << "messages at the service: " << f.up.messages().size();
    }
    f.agent->destroy();
    f.agent = nullptr;
    // Everything queued reaches the files before the logger closes.
    ASSERT_TRUE(xelu::ProcessLogger::sync());
    xelu::XELUSetting::setNetLogLevel(xelu::LOG_OFF);

    std::set<std::string> names;
    bool sawParams = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(f.fixture->dir.path())) {
        if (!entry.is_regular_file()) {
            continue;
        }
        const std::string path = entry.path().string();
        const std::string bytes = TempDir::read(path);
        names.insert(entry.path().filename().string());
        sawParams = sawParams || bytes.find("XELU params=") != std::string::npos;
        for (const std::string& reading : readings(bytes)) {
            for (const std::string& secret : secrets) {
                EXPECT_EQ(reading.find(secret), std::string::npos) << secret << " in " << path;
            }
        }
    }
    // The run did write its logs, with the masked configuration in them.
    EXPECT_TRUE(names.count("xelu.log")) << "no process log file";
    EXPECT_TRUE(sawParams) << "the configuration dump reached no file";
}

}  // namespace
