// Fuzzing of what arrives on the up connection: the bytes as a transport envelope, its first payload
// decrypted under the stream's key with the padding stripped and parsed as a data message, and the
// bytes themselves as a data message and as AES ciphertext.
#include <cstddef>
#include <cstdint>
#include <string>

#include "XELUDataMsg.pb.h"
#include "XELUPBTP.pb.h"
#include "aes_cipher.h"

namespace {

void unpack(const uint8_t* data, uint32_t size, int32_t keyIndex) {
    AesCipher cipher(buildAesKey(keyIndex), AesCipher::DECRYPT, AesCipher::MODE_CBC);
    const std::string plain = stripPkcs7Padding(cipher.decrypt(data, size));
    XELUDataMsg::XELUCSMsg message;
    if (message.ParseFromArray(plain.data(), static_cast<int>(plain.size()))) {
        message.ByteSizeLong();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) {
        return 0;
    }
    com::corvane::xelu::api::protocol::XELUPBTPMSG envelope;
    if (envelope.ParseFromArray(data, static_cast<int>(size)) && (envelope.mmsgflags() & 256) != 0 &&
        envelope.mstream().mdatalist_size() > 0) {
        const std::string& payload = envelope.mstream().mdatalist(0).mpayload();
        unpack(reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()),
               envelope.mstream().mstreaminfo().mkeyindex());
        envelope.SerializeAsString();
    }
    XELUDataMsg::XELUCSMsg message;
    if (message.ParseFromArray(data, static_cast<int>(size))) {
        message.SerializeAsString();
    }
    unpack(data, static_cast<uint32_t>(size), 1);
    return 0;
}
