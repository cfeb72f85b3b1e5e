/*
 * Encodes and decodes whole buffers with AES, using the key text held in the CFG_AES settings, and
 * scrambles buffers in place with a repeating XOR key. An encode or decode call checks its
 * arguments, answers a size query when the output is null, then prepares the coder's own algorithm
 * record and runs init, update and final on it. That record is overwritten by each such call, so
 * one coder cannot serve two calls at once. Cipher errors are logged and returned unchanged.
 */
#include "aesenc.h"

#include <string.h>

#include <new>

#include "log/logging.h"

// The order must match the order in which CFG_AES::visit hands out its fields, because the
// settings code pairs names and fields by index alone. The first and last names only frame the
// group: settable_index skips both.
const char* const aes_param_str[4] = {"waes_param_normal_none", "waes_param_aes_key", "waes_param_xor_key",
                                      "waes_param_normal_count"};

namespace IVW {

namespace {

// The key of the AES key text: its first 16 characters, zero-filled when the text is shorter.
void key_bytes(const char* text, unsigned char key[16]) {
    memset(key, 0, 16);
    size_t n = strlen(text);
    // The cap keeps a long text from overrunning the key: 20 characters give their first 16, while
    // 5 characters leave 11 zero bytes behind them.
    memcpy(key, text, n < 16 ? n : 16);
}

}  // namespace

AesEncDec::AesEncDec() : info_(new AES_ALG_INFO()), mode_(AES_MODE_ECB), padding_(AES_PAD_PKCS) {}

// Mode and padding take the AES_MODE_ and AES_PAD_ values and are stored here without a check.
AesEncDec::AesEncDec(int mode, int padding) : info_(new AES_ALG_INFO()), mode_(mode), padding_(padding) {}

// The record is owned by this object alone; copying is declared private so that two coders never
// delete the same one.
AesEncDec::~AesEncDec() { delete info_; }

int AesEncDec::InitEncodeAlgInfo(const char* keyText, int mode, int padding, AES_ALG_INFO* info) {
    unsigned char key[16];
    key_bytes(keyText, key);
    AES_SetAlgInfo(mode, padding, nullptr, info);
    return AES_EncKeySchedule(key, 16, info);
}

// The mode has to be in the record before the key schedule runs, since the decryption schedule
// picks inverse or forward round keys by mode.
int AesEncDec::InitDecodeAlgInfo(const char* keyText, int mode, int padding, AES_ALG_INFO* info) {
    unsigned char key[16];
    key_bytes(keyText, key);
    AES_SetAlgInfo(mode, padding, nullptr, info);
    return AES_DecKeySchedule(key, 16, info);
}

// Ciphertext goes in from out + 4, leaving room for the length word, which is written only after
// the final step succeeds. On an error outLen is left as it was.
int AesEncDec::AESEncode(AES_ALG_INFO* info, const unsigned char* src, unsigned len, unsigned char* out,
                         unsigned* outLen) {
    uint32_t n1 = 0, n2 = 0;
    int r = AES_EncInit(info);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << "init ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    r = AES_EncUpdate(info, src, len, out + 4, &n1);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << "update ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    r = AES_EncFinal(info, out + 4 + n1, &n2);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << "final ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    // The total counts its own four bytes. For example, 20 bytes under ECB with PKCS padding
    // become 32 of ciphertext, so the total is 36 and the first byte is 0x24.
    uint32_t total = 4 + n1 + n2;
    out[0] = static_cast<unsigned char>(total);
    out[1] = static_cast<unsigned char>(total >> 8);
    out[2] = static_cast<unsigned char>(total >> 16);
    out[3] = static_cast<unsigned char>(total >> 24);
    *outLen = total;
    return 0;
}

// Takes bare ciphertext, without the length word. Output may already hold plaintext when the final
// step fails, so use it only on a return of 0.
int AesEncDec::AESDecode(AES_ALG_INFO* info, const unsigned char* src, unsigned len, unsigned char* out,
                         unsigned* outLen) {
    uint32_t n1 = 0, n2 = 0;
    int r = AES_DecInit(info);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << "init ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    r = AES_DecUpdate(info, src, len, out, &n1);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << "update ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    r = AES_DecFinal(info, out + n1, &n2);
    if (r != 0) {
        IVW_LOG(ERROR) << __FUNCTION__ << "final ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    *outLen = n1 + n2;
    return 0;
}

int AesEncDec::aes_encode(const char* src, int len, char* out, int* outLen) {
    if (src == nullptr) {
        IVW_LOG(ERROR) << "para "
                       << "srcString"
                       << " is NULL. "
                       << "WAES_ERROR_INVALID_PARA_VALUE"
                       << "=" << WAES_ERROR_INVALID_PARA_VALUE;
        return WAES_ERROR_INVALID_PARA_VALUE;
    }
    if (len < 1) {
        IVW_LOG(ERROR) << "aes_encode"
                       << " | encode srclen = " << len << " ERROR: ret = " << WAES_ERROR_INVALID_PARA_VALUE;
        return WAES_ERROR_INVALID_PARA_VALUE;
    }
    // A size query, answered before any key set-up. The bound exceeds the largest padded blob: for
    // 20 bytes it reports 56, while the blob takes 36.
    if (out == nullptr) {
        *outLen = len / 16 * 16 + 40;
        return 0;
    }
    int r = InitEncodeAlgInfo(CFG_AES::get_inst().waes_param_aes_key.c_str(), mode_, padding_, info_);
    if (r != 0) return r;
    unsigned n = 0;
    r = AESEncode(info_, reinterpret_cast<const unsigned char*>(src), static_cast<unsigned>(len),
                  reinterpret_cast<unsigned char*>(out), &n);
    if (r != 0) {
        IVW_LOG(ERROR) << "aes_encode"
                       << "encode ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    *outLen = static_cast<int>(n);
    return 0;
}

int AesEncDec::aes_decode(const char* blob, char* out, int* outLen) {
    if (blob == nullptr) {
        IVW_LOG(ERROR) << "para "
                       << "srcString"
                       << " is NULL. "
                       << "WAES_ERROR_INVALID_PARA_VALUE"
                       << "=" << WAES_ERROR_INVALID_PARA_VALUE;
        return WAES_ERROR_INVALID_PARA_VALUE;
    }
    const unsigned char* b = reinterpret_cast<const unsigned char*>(blob);
    // Reading through unsigned char stops bytes of 0x80 and above from being sign-extended into
    // the length. No blob size is passed in, so the caller must supply as many readable bytes as
    // this word states.
    uint32_t total = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    // The length word counts itself: anything below 4 (or beyond an int) is not a blob.
    if (total < 4 || total > 0x7FFFFFFFu) {
        IVW_LOG(ERROR) << "aes_decode"
                       << " | decode blob length = " << total << " ERROR: ret = " << WAES_ERROR_INVALID_PARA_VALUE;
        return WAES_ERROR_INVALID_PARA_VALUE;
    }
    // The bound is the ciphertext length plus 2: a blob of 36 holds 32 ciphertext bytes and
    // reports 34.
    if (out == nullptr) {
        *outLen = static_cast<int>(total) - 2;
        return 0;
    }
    int r = InitDecodeAlgInfo(CFG_AES::get_inst().waes_param_aes_key.c_str(), mode_, padding_, info_);
    if (r != 0) return r;
    unsigned n = 0;
    r = AESDecode(info_, b + 4, total - 4, reinterpret_cast<unsigned char*>(out), &n);
    if (r != 0) {
        IVW_LOG(ERROR) << "aes_decode"
                       << "decode ret = " << r << " ERROR: ret = " << r;
        return r;
    }
    *outLen = static_cast<int>(n);
    return 0;
}

void AesEncDec::xor_encode(char* buf, int len) {
    if (buf == nullptr) {
        IVW_LOG(ERROR) << "xor_encode"
                       << " | xor_encode pSrc is NULL";
        return;
    }
    if (len < 1) {
        IVW_LOG(ERROR) << "xor_encode"
                       << " | xor_encode nSrcSize = " << len;
        return;
    }
    const std::string& key = CFG_AES::get_inst().waes_param_xor_key;
    // An empty key leaves the buffer unchanged, and returning here also avoids a remainder by zero
    // in Xor.
    if (key.empty()) return;
    Xor(key.c_str(), static_cast<int>(key.size()), buf, len);
}

// The key repeats along the buffer, so with 8 key bytes, byte 10 uses key[2]. Running it again
// with the same key restores the data. keyLen must be above zero.
void AesEncDec::Xor(const char* key, int keyLen, char* buf, int len) {
    for (int i = 0; i < len; ++i) buf[i] ^= key[i % keyLen];
}

}  // namespace IVW

int wAesCreateInst(AesEncDecInst** out) {
    // The round tables are built here, once, rather than racing in a first key schedule.
    IVW::AES_BuildTables();
    AesEncDecInst* inst = new (std::nothrow) IVW::AesEncDec();
    // A null out is found only after the coder exists, so it is deleted here; deleting a null inst
    // does nothing.
    if (inst == nullptr || out == nullptr) {
        delete inst;
        IVW_LOG(ERROR) << "wAesCreateInst"
                       << "| create aesInst failed"
                       << " ERROR: ret = " << WAES_ERROR_CREATE;
        return WAES_ERROR_CREATE;
    }
    *out = inst;
    return 0;
}

int wAesDestroyInst(AesEncDecInst* inst) {
    delete inst;
    return 0;
}
