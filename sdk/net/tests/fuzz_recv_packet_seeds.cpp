// Writes the seed corpus of fuzz_recv_packet: frames as the packets pack them (small and deflated),
// acknowledgements and results sealed by the tests' own codec (clear, encrypted, compressed), and a
// frame without a stream part.
// usage: fuzz_recv_packet_seeds <directory>
#include <cstdio>
#include <string>

#include "data_block.h"
#include "send_packet.h"
#include "wire_codec.h"

namespace {

// The file is closed even after a short write, because fclose stands before ok in the condition.
// Its result counts too, since buffered data may fail to reach the disk only then.
bool write(const std::string& dir, const std::string& name, const std::string& data) {
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// Builds one upload frame of the given payload size and status through the real packet code, so
// the seed has the layout that the sender produces.
std::string packed(size_t bytes, int32_t status) {
    Json::Value params(Json::objectValue);
    params["stmid"] = "stm1";
    params["args"] = "{\"sub\":\"iat\"}";
    android::StrongRef<DataBlock> block(
        new DataBlock(xelu::Buffer::alloc(bytes), xelu::JsonParams(params), status, 0, 0));
    block->dataType = DataBlock::TYPE_AUDIO;
    android::StrongRef<SendPacket> packet(new SendPacket(block));
    // The flags, stream number and frame id are set before pack, which builds the message from the
    // packet.
    packet->setMsgFlags(DataPacket::FLAG_STREAM);
    packet->setStreamNum(3);
    packet->setFrameId(1);
    wire::pbtp::XELUPBTPMSG msg;
    packet->pack(msg, true);
    return msg.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    XELUDataMsg::XELUCSMsg ack;
    ack.set_mmsgtype(XELUDataMsg::CS_MSG_UPLOAD_RESPONSE);
    ack.mutable_muploadresponse()->set_mframeid(2);
    (*ack.mutable_muploadresponse()->mutable_muploadparams())["stmid"] = "stm1";
    wire::Result r;
    r.frameId = 2;
    r.status = 2;
    // The arguments are JSON held in a string. They include "lrst", which the fuzz target looks up
    // by name, so that look-up starts from a seed where it finds something.
    r.args = "{\"sub\":\"iat\",\"rstid\":1,\"lrst\":\"1\",\"wpgs\":\"1\"}";
    r.contentArgs = "{\"k\":\"v\"}";
    r.content = "{\"text\":{\"ws\":[{\"cw\":[{\"w\":\"hello\"}]}]},\"intent\":{\"a\":1}}";
    const XELUDataMsg::XELUCSMsg result = wire::resultMessage(r);
    // Only the version is set, which gives the parser an envelope with no stream to read from.
    wire::pbtp::XELUPBTPMSG bare;
    bare.set_mversion(1);
    // The chain stops at the first failed write, so exit code 1 may leave a partial corpus behind.
    bool ok = write(dir, "packed_small", packed(40, 0)) && write(dir, "packed_deflated", packed(1280, 1)) &&
              write(dir, "ack", wire::seal(ack, 5)) && write(dir, "result_clear", wire::seal(result, 1, 0, 0)) &&
              write(dir, "result_sealed", wire::seal(result, 7, 1, 0)) &&
              write(dir, "result_deflated", wire::seal(result, 9, 1, 1)) &&
              write(dir, "bare", bare.SerializeAsString());
    return ok ? 0 : 1;
}
