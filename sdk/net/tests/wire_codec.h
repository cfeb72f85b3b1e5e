// The tests' own codec of stream frames, independent of the packets: protoc's classes, mbedtls and
// zlib called directly, with the key and IV rebuilt from the cipher settings. Frames the packets pack
// are opened here, and frames built here are what the packets parse.
#pragma once

#include <mbedtls/aes.h>
#include <zlib.h>

#include <map>
#include <string>

#include "XELUDataMsg.pb.h"
#include "XELUPBTP.pb.h"
#include "cipher_settings.h"

namespace wire {

namespace pbtp = com::corvane::xelu::api::protocol;

inline std::string streamKey(int keyIndex) {
    const std::string text = std::to_string(keyIndex);
    const std::string table = CipherSettings::aesKeyTable();
    std::string key(16, '\0');
    for (size_t i = 0; i < 16; ++i) {
        key[i] = static_cast<char>(text[i % text.size()] ^ table[i]);
    }
    return key;
}

// CBC over whole blocks; encrypting pads with PKCS#7 first, decrypting leaves the padding in place.
inline std::string cbc(bool encrypt, int keyIndex, std::string data) {
    if (encrypt) {
        const size_t pad = 16 - data.size() % 16;
        data.append(pad, static_cast<char>(pad));
    }
    std::string iv = CipherSettings::aesIv();
    const std::string key = streamKey(keyIndex);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    if (encrypt) {
        mbedtls_aes_setkey_enc(&ctx, reinterpret_cast<const unsigned char*>(key.data()), 128);
    } else {
        mbedtls_aes_setkey_dec(&ctx, reinterpret_cast<const unsigned char*>(key.data()), 128);
    }
    std::string out(data.size(), '\0');
    mbedtls_aes_crypt_cbc(&ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, data.size(),
                          reinterpret_cast<unsigned char*>(&iv[0]), reinterpret_cast<const unsigned char*>(data.data()),
                          reinterpret_cast<unsigned char*>(&out[0]));
    mbedtls_aes_free(&ctx);
    return out;
}

inline std::string deflateBytes(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(data.data()), data.size());
    out.resize(size);
    return out;
}

// Empty unless the whole zlib stream is there.
inline std::string inflateBytes(const std::string& data) {
    std::string out(1 << 20, '\0');
    uLongf size = out.size();
    if (uncompress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(data.data()),
                   data.size()) != Z_OK) {
        return std::string();
    }
    out.resize(size);
    return out;
}

// What a packed frame carries, opened without the packet code.
struct Opened {
    pbtp::XELUPBTPMSG envelope;
    XELUDataMsg::XELUCSMsg message;
    size_t messageSize = 0;  // serialised data message before compression
    bool ok = false;
};

inline Opened open(const std::string& frame) {
    Opened o;
    if (!o.envelope.ParseFromString(frame) || o.envelope.mstream().mdatalist_size() != 1) {
        return o;
    }
    const pbtp::StreamInfo& info = o.envelope.mstream().mstreaminfo();
    std::string plain = cbc(false, info.mkeyindex(), o.envelope.mstream().mdatalist(0).mpayload());
    if (plain.empty() || static_cast<unsigned char>(plain.back()) > 16) {
        return o;
    }
    plain.resize(plain.size() - static_cast<unsigned char>(plain.back()));
    if (info.mcompresstype() == 1) {
        plain = inflateBytes(plain);
    }
    o.messageSize = plain.size();
    o.ok = o.message.ParseFromString(plain);
    return o;
}

// One frame from the service: the data message sealed as the stream header says.
inline std::string seal(const XELUDataMsg::XELUCSMsg& message, int keyIndex, int encrypted = 1, int compressed = 0) {
    std::string payload = message.SerializeAsString();
    if (compressed == 1) {
        payload = deflateBytes(payload);
    }
    if (encrypted == 1) {
        payload = cbc(true, keyIndex, payload);
    }
    pbtp::XELUPBTPMSG envelope;
    envelope.set_mmsgflags(pbtp::PBTP_MSG_STREAM);
    envelope.set_mversion(1);
    pbtp::StreamInfo* info = envelope.mutable_mstream()->mutable_mstreaminfo();
    info->set_mkeyindex(keyIndex);
    info->set_mencrypttype(static_cast<pbtp::EncryptType>(encrypted));
    info->set_mcompresstype(static_cast<pbtp::CompressType>(compressed));
    envelope.mutable_mstream()->add_mdatalist()->set_mpayload(payload);
    return envelope.SerializeAsString();
}

// A result (type 2) of one stream with its "args" parameters and content.
struct Result {
    std::string streamId = "stm1";
    int frameId = 1;
    int status = 3;
    std::string args;         // JSON text under the data's "args", none when empty
    std::string contentArgs;  // JSON text under the content's "args", none when empty
    std::string content;
    int retCode = 0;
};

inline XELUDataMsg::XELUCSMsg resultMessage(const Result& r) {
    XELUDataMsg::XELUCSMsg message;
    message.set_mmsgtype(XELUDataMsg::CS_MSG_DOWNLOAD_RESULT);
    message.mutable_mmetadata()->set_msessionid("sid1");
    XELUDataMsg::StructDownloadDataResult* result = message.mutable_mdownloadresult();
    result->set_mretcode(r.retCode);
    result->set_msvrsub("svr");
    result->set_mdescripion("ok");
    XELUDataMsg::StructData* data = result->mutable_mdata();
    data->set_mdatatype(XELUDataMsg::DATA_TYPE_TEXT);
    data->mutable_mstreaminfo()->set_mdatastatus(static_cast<XELUDataMsg::DataStatus>(r.status));
    data->mutable_mstreaminfo()->set_mframeid(r.frameId);
    data->mutable_mstreaminfo()->set_mstreamid(r.streamId);
    data->mutable_mcontent()->set_mdataformat("json");
    data->mutable_mcontent()->set_mcontentdata(r.content);
    if (!r.args.empty()) {
        (*data->mutable_mdataparams())["args"] = r.args;
    }
    if (!r.contentArgs.empty()) {
        (*data->mutable_mcontent()->mutable_mdatacontentparams())["args"] = r.contentArgs;
    }
    return message;
}

}  // namespace wire
