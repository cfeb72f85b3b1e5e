// Writes the seed corpus of fuzz_wire: the service's example envelope, packed upload frames (small and
// deflate-sized payloads) as the sender builds them, an acknowledgement and a result, each encrypted
// under its stream's key, and the bare data messages.
// usage: fuzz_wire_seeds <directory>
#include <cstdio>
#include <string>

#include "XELUDataMsg.pb.h"
#include "XELUPBTP.pb.h"
#include "aes_cipher.h"

namespace {

namespace pbtp = com::corvane::xelu::api::protocol;

// Returns true only if all bytes were written and the close succeeded. The binary mode keeps the
// bytes unchanged on platforms that translate line ends.
bool write(const std::string& dir, const std::string& name, const std::string& data) {
    FILE* f = fopen((dir + "/" + name).c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// Reverses the steps of the fuzz target: it serializes the message, encrypts it and places it as
// the first data entry, where the target looks for it.
std::string envelope(const XELUDataMsg::XELUCSMsg& message, int32_t keyIndex) {
    const std::string plain = message.SerializeAsString();
    AesCipher cipher(buildAesKey(keyIndex), AesCipher::ENCRYPT, AesCipher::MODE_CBC);
    pbtp::XELUPBTPMSG msg;
    // The target opens the payload only if bit 256 of the flags is set and there is at least one
    // data entry.
    msg.set_mmsgflags(pbtp::PBTP_MSG_STREAM);
    msg.set_mversion(1);
    pbtp::Stream* stream = msg.mutable_mstream();
    // The index travels unencrypted because the reader builds its key from it. It must be the
    // index used for the cipher above, or the payload would not decrypt to the message.
    stream->mutable_mstreaminfo()->set_mkeyindex(keyIndex);
    stream->mutable_mstreaminfo()->set_mencrypttype(pbtp::ENCRYPT_AES_STREAM_KEY);
    stream->mutable_mcontext()->set_mcontexttype(pbtp::CONTEXT_SESSION);
    (*stream->mutable_mcontext()->mutable_mstreamcontext())["chid"] = "c1";
    (*stream->mutable_mcontext()->mutable_mstreamcontext())["sid"] = "s1";
    stream->add_mdatalist()->set_mpayload(
        cipher.encrypt(reinterpret_cast<const uint8_t*>(plain.data()), static_cast<uint32_t>(plain.size())));
    return msg.SerializeAsString();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    XELUDataMsg::XELUCSMsg upload;
    upload.mutable_mmetadata()->set_msessionid("s1");
    upload.mutable_mmetadata()->set_mappid("app");
    XELUDataMsg::StructUploadDataRequest* request = upload.mutable_muploadrequest();
    request->set_mframeid(1);
    (*request->mutable_muploadparams())["params"] = "{\"sub\":\"iat\"}";
    XELUDataMsg::StructData* data = request->mutable_mdata();
    data->set_mdatatype(XELUDataMsg::DATA_TYPE_AUDIO);
    data->mutable_mstreaminfo()->set_mdatastatus(XELUDataMsg::DATA_STATUS_BEGIN);
    data->mutable_mstreaminfo()->set_mframeid(1);
    data->mutable_mstreaminfo()->set_mstreamid("stm1");
    data->mutable_mcontent()->set_mdataformat("audio/L16;rate=16000");
    // 640 bytes are 20 ms of sound in the format named above: 16000 samples a second of two bytes
    // each make 32000 bytes a second for one channel.
    data->mutable_mcontent()->set_mcontentdata(std::string(640, '\x11'));
    (*data->mutable_mdataparams())["dte"] = "raw";

    // An acknowledgement carries only a frame id and parameters, so it seeds a much shorter
    // message than the upload.
    XELUDataMsg::XELUCSMsg ack;
    ack.set_mmsgtype(XELUDataMsg::CS_MSG_UPLOAD_RESPONSE);
    ack.mutable_muploadresponse()->set_mframeid(2);
    (*ack.mutable_muploadresponse()->mutable_muploadparams())["stmid"] = "s1";

    XELUDataMsg::XELUCSMsg result;
    result.set_mmsgtype(XELUDataMsg::CS_MSG_DOWNLOAD_RESULT);
    result.mutable_mdownloadresult()->set_mdescripion("ok");
    (*result.mutable_mdownloadresult()->mutable_mdata()->mutable_mdataparams())["args"] =
        "{\"sub\":\"iat\",\"rstid\":1}";
    result.mutable_mdownloadresult()->mutable_mdata()->mutable_mcontent()->set_mcontentdata("{\"text\":\"hi\"}");

    // The literal is split before "chid" and "c1" because a hex escape takes in all hex digits
    // that follow, and c is one. Joined, "\x02c1" would be read as a single character. The
    // explicit length, 47, counts the bytes of all the pieces together.
    const std::string example(
        "\x08\x80\x02\x22\x28\x0a\x04\x10\x01\x28\x01\x12\x19\x20\x01\x2a\x0a\x0a\x04"
        "chid\x12\x02"
        "c1\x2a\x09\x0a\x03sid\x12\x02s1\x1a\x05\x12\x03\xa1\xb2\xc3\x28\x01",
        47);
    // The three envelopes use different key indices, one of them negative, so key building is
    // seeded with more than small positive values. The plain copies serve the target's other path,
    // which parses the input directly as a data message.
    bool ok = write(dir, "example", example) && write(dir, "upload", envelope(upload, 1)) &&
              write(dir, "ack", envelope(ack, 7)) && write(dir, "result", envelope(result, -12)) &&
              write(dir, "upload_plain", upload.SerializeAsString()) &&
              write(dir, "result_plain", result.SerializeAsString());
    // 1 reports a failed write and 2, above, a missing argument, so a calling script can tell them
    // apart.
    return ok ? 0 : 1;
}
