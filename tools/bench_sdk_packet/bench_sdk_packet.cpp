// One 1280-byte audio block per iteration: SendPacket construction, pack (deflate and AES) and
// serialise; RecvPacket::parse of the packed frame (AES, inflate, data message); and, as the floor,
// protobuf serialising the same payload in a data message with no compression or encryption.
// items_per_second counts blocks.
#include <benchmark/benchmark.h>

#include <string>

#include "XELUDataMsg.pb.h"
#include "data_block.h"
#include "recv_packet.h"
#include "send_packet.h"

namespace {

constexpr size_t kBlockBytes = 1280;

// Audio-like bytes: a slow wave with a little noise, so deflate neither wins nor loses everything.
void fill(uint8_t* data, size_t size) {
    uint32_t seed = 12345;
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        data[i] = static_cast<uint8_t>(((i / 2) % 64) * 3 + ((seed >> 16) & 7));
    }
}

android::StrongRef<SendPacket> makePacket(int32_t status) {
    Json::Value params(Json::objectValue);
    params["stmid"] = "stm-bench";
    params["dtf"] = "audio/L16;rate=16000";
    xelu::Buffer* buffer = xelu::Buffer::alloc(kBlockBytes);
    fill(static_cast<uint8_t*>(buffer->data()), kBlockBytes);
    android::StrongRef<DataBlock> block(new DataBlock(buffer, xelu::JsonParams(params), status, 0, 0));
    block->dataType = DataBlock::TYPE_AUDIO;
    android::StrongRef<SendPacket> packet(new SendPacket(block));
    packet->setSid("sid");
    packet->setMsgFlags(DataPacket::FLAG_STREAM);
    packet->setStreamNum(3);
    packet->setFrameId(2);
    return packet;
}

void BM_PackAndSerialise(benchmark::State& state) {
    com::corvane::xelu::api::protocol::XELUPBTPMSG msg;
    for (auto _ : state) {
        android::StrongRef<SendPacket> packet = makePacket(DataBlock::STATUS_CONTINUE);
        packet->pack(msg, false);
        std::string frame = msg.SerializeAsString();
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Parse(benchmark::State& state) {
    com::corvane::xelu::api::protocol::XELUPBTPMSG msg;
    makePacket(DataBlock::STATUS_CONTINUE)->pack(msg, false);
    const std::string frame = msg.SerializeAsString();
    for (auto _ : state) {
        std::string content;
        android::StrongRef<RecvPacket> packet =
            RecvPacket::parse(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), content);
        benchmark::DoNotOptimize(packet.get());
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BareProtobufSerialise(benchmark::State& state) {
    std::string payload(kBlockBytes, '\0');
    fill(reinterpret_cast<uint8_t*>(&payload[0]), kBlockBytes);
    for (auto _ : state) {
        XELUDataMsg::XELUCSMsg message;
        XELUDataMsg::StructData* data = message.mutable_muploadrequest()->mutable_mdata();
        data->mutable_mcontent()->set_mcontentdata(payload);
        data->mutable_mstreaminfo()->set_mframeid(2);
        std::string out = message.SerializeAsString();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_PackAndSerialise);
BENCHMARK(BM_Parse);
BENCHMARK(BM_BareProtobufSerialise);
BENCHMARK_MAIN();
