// The speech chain of a real agent against the loopback cloud, for tests: the agent fixture with data
// logging into its folder, a log sink that can be waited on, and a record of every block the cloud
// dictation unit let go (sent or not), also waited on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "iat_unit.h"
#include "waiting_sink.h"
#include "xelu_speech_module.h"

// One block as it left the dictation unit.
struct TappedBlock {
    int status;
    std::string stream;  // "stmid" once the params are completed
    bool inStream;       // belongs to an open stream (an end closing one included)
    bool sent;
    std::string bytes;  // as sent (encoded) or as kept
    Json::Value params;
};

class BlockTap {
public:
    BlockTap() {
        xelu::IatUnit::setSendTapForTest([this](const DataBlock& block, bool inStream, bool sent) {
            TappedBlock seen{block.dataStatus, block.params.getString("stmid", block.params.getString("stream_id", "")),
                             inStream,         sent,
                             std::string(),    block.params.getJson()};
            if (block.getData() != nullptr) {
                seen.bytes.assign(reinterpret_cast<const char*>(block.getData()), block.getDataLen());
            }
            std::lock_guard<std::mutex> lock(mMutex);
            mBlocks.push_back(seen);
            mChanged.notify_all();
        });
    }
    ~BlockTap() { xelu::IatUnit::setSendTapForTest(xelu::IatUnit::SendTap()); }
    // Waits until count blocks with that status have left the unit.
    bool waitStatus(int status, std::size_t count = 1) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(kAgentWaitMs), [&] {
            std::size_t n = 0;
            for (const TappedBlock& b : mBlocks) {
                n += b.status == status ? 1 : 0;
            }
            return n >= count;
        });
    }
    // Waits until the last block that left the unit has that status.
    bool waitLastStatus(int status) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(kAgentWaitMs),
                                 [&] { return !mBlocks.empty() && mBlocks.back().status == status; });
    }
    // Waits until the blocks that have left the unit carry at least that many bytes in all.
    bool waitBytes(std::size_t total) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(kAgentWaitMs), [&] {
            std::size_t n = 0;
            for (const TappedBlock& b : mBlocks) {
                n += b.bytes.size();
            }
            return n >= total;
        });
    }
    std::vector<TappedBlock> blocks() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mBlocks;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<TappedBlock> mBlocks;  // guarded by mMutex
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// 16-bit PCM whose samples follow a slow ramp plus a tone, so every block differs.
inline std::string pcmBytes(std::size_t bytes, int seed) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        // 64-bit: long blocks with a large seed pass the range of int.
        const int64_t n = static_cast<int64_t>(i / 2) + static_cast<int64_t>(seed) * 7919;
        const int16_t sample = static_cast<int16_t>(((n * 37) % 4000) - 2000 + ((n / 16) % 2 == 0 ? 3000 : -3000));
        out[i] = static_cast<char>(sample & 0xFF);
        out[i + 1] = static_cast<char>((sample >> 8) & 0xFF);
    }
    return out;
}

class ChainFixture {
public:
    using M = xelu::IXELUMessage;

    ChainFixture() = default;
    // The service's knobs, extra configuration lines and server certificate (AgentFixture's).
    explicit ChainFixture(const AgentFixture::Knobs& knobs, const std::string& xeluLines = std::string(),
                          ServerCert cert = ServerCert::Good)
        : f(knobs, xeluLines, cert) {}

    // The agent with data logging on, woken, its VAD and dictation units started.
    void start(const Json::Value& extra = Json::Value()) {
        Json::Value config(Json::objectValue);
        config["log"]["save_datalog"] = "1";
        config["log"]["datalog_path"] = f.fixture->dir.path() + "/datalog/";
        if (extra.isObject()) {
            for (const std::string& name : extra.getMemberNames()) {
                for (const std::string& key : extra[name].getMemberNames()) {
                    config[name][key] = extra[name][key];
                }
            }
        }
        f.create(config);
        wake();
    }
    // A first wakeup starts the units; a later one restarts the VAD unit's utterance. Either way the
    // module starts the VAD unit before the dictation unit, on its own thread.
    void wake() {
        const std::string line = started ? "IatUnit was already started." : "IatUnit started.";
        const int before = sink->count(line);
        f.send(M::CMD_WAKEUP, 0);
        ASSERT_TRUE(sink->waitFor(line, before + 1));
        started = true;
        f.drain();
    }
    void write(const std::string& pcm, const std::string& extraParams = std::string()) {
        f.send(M::CMD_WRITE, 0, 0, "data_type=audio,sample_rate=16000" + extraParams, pcm);
    }
    void stopWrite() { f.send(M::CMD_STOP_WRITE, 0, 0, "data_type=audio"); }

    // The upload messages of audio streams, in arrival order.
    std::vector<XELUDataMsg::XELUCSMsg> audioMessages() {
        std::vector<XELUDataMsg::XELUCSMsg> out;
        for (const XELUDataMsg::XELUCSMsg& m : f.up.messages()) {
            if (m.muploadrequest().mdata().mstreaminfo().mstreamid().rfind("audio-", 0) == 0) {
                out.push_back(m);
            }
        }
        return out;
    }
    // Waits until the audio stream's end frame has reached the service.
    bool waitStreamEnd(const std::string& stream) {
        for (std::size_t n = 1; n < 10000; ++n) {
            if (!f.up.waitMessages(n, kAgentWaitMs)) {
                return false;
            }
            for (const XELUDataMsg::XELUCSMsg& m : f.up.messages()) {
                const auto& info = m.muploadrequest().mdata().mstreaminfo();
                if (info.mstreamid() == stream && info.mdatastatus() == XELUDataMsg::DATA_STATUS_END) {
                    return true;
                }
            }
        }
        return false;
    }
    // The current data-log folder's file.
    std::string logFile(const std::string& name) { return readFile(xelu::DataLogger::getCurrentDir() + name); }
    // Ends the interaction so the logs are closed, and waits for the dictation unit's closing end.
    void sleepAndCloseLogs() {
        const std::size_t ends = countStatus(2);
        f.send(M::CMD_RESET_WAKEUP);
        ASSERT_TRUE(tap.waitStatus(2, ends + 1));
    }
    std::size_t countStatus(int status) {
        std::size_t n = 0;
        for (const TappedBlock& b : tap.blocks()) {
            n += b.status == status ? 1 : 0;
        }
        return n;
    }

    AgentFixture f;
    std::unique_ptr<WaitingSink> sink = std::make_unique<WaitingSink>(WaitingSink::Match::Part);
    BlockTap tap;
    bool started = false;
};
