// AES core (table-driven, 32-bit words) and the block-mode layer.
#include <string.h>

#include <mutex>

#include "aes_def.h"

namespace IVW {

namespace {

// Implements AES from computed tables and, on top, a streaming layer for ECB, CBC, OFB and CFB.
// Input of any length is gathered in the context's buffer into 16-byte blocks, and the context
// also carries the round keys and the chaining block. The calls go in order: AES_SetAlgInfo, a key
// schedule, Init, any number of Updates, then Final. The mode must be set before the decryption
// schedule, which lays out the keys by it. A failing call returns a nonzero code.
uint8_t Sbox[256], InvSbox[256];
uint32_t Te[4][256], Td[4][256];
uint32_t Rcon[10];
std::once_flag g_tables_once;

// Moves the lowest byte to the top: 0x01020304 becomes 0x04010203.
inline uint32_t rotr8(uint32_t x) { return (x >> 8) | (x << 24); }

// Built byte by byte, so the result depends neither on the host's byte order nor on the alignment
// of p.
inline uint32_t load_be(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void store_be(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t sub_word(uint32_t w) {
    return uint32_t(Sbox[w >> 24]) << 24 | uint32_t(Sbox[(w >> 16) & 255]) << 16 | uint32_t(Sbox[(w >> 8) & 255]) << 8 |
           Sbox[w & 255];
}

// Works byte by byte, so dst may be the same block as a or b; the chaining code relies on this.
inline void xor16(unsigned char* dst, const unsigned char* a, const unsigned char* b) {
    for (int i = 0; i < 16; ++i) dst[i] = a[i] ^ b[i];
}

// Key words 4, 6 and 8 give 10, 12 and 14 rounds.
int rounds_of(uint32_t keyWords) { return static_cast<int>(keyWords) + 6; }

}  // namespace

namespace {

// The S-box must be complete before the lookup tables, and both before the first key schedule or
// block.
void build_tables() {
    // Powers and logarithms of GF(2^8) over the generator 3, polynomial 0x11B.
    uint8_t pow[256], log[256];
    unsigned x = 1;
    for (int i = 0; i < 256; ++i) {
        pow[i] = static_cast<uint8_t>(x);
        log[x] = static_cast<uint8_t>(i);
        // Multiplies x by 3, reducing when the doubling leaves eight bits: 0x80 becomes 0x80 ^
        // 0x100 ^ 0x11B = 0x9B. The powers return to 1 after 255 steps, so the final pass sets
        // log[1] to 255, which the inverse below handles as well as 0.
        x ^= (x << 1) ^ ((x & 0x80) ? 0x11B : 0);
    }
    // Adds logarithms modulo 255. Zero has no logarithm, and log[0] is never written, hence the
    // test.
    auto mul = [&](unsigned a, unsigned b) -> uint32_t { return (a && b) ? pow[(log[a] + log[b]) % 255] : 0; };
    x = 1;
    // Ten constants are enough for the shortest key, which uses the most: its last use is at word
    // 40, index 40 / 4 - 1 = 9.
    for (int i = 0; i < 10; ++i) {
        Rcon[i] = uint32_t(x) << 24;
        x = (x << 1) ^ ((x & 0x80) ? 0x11B : 0);
    }
    for (int i = 0; i < 256; ++i) {
        // The inverse of 3^n is 3^(255 - n); zero is mapped to itself.
        unsigned inv = i ? pow[255 - log[i]] : 0;
        unsigned s = inv;
        // XORs the inverse with its left rotations by 1 to 4. For i = 1 that gives 0x1F, and with
        // 0x63 the entry 0x7C; for i = 0 the entry is 0x63.
        for (int r = 1; r < 5; ++r) s ^= ((inv << r) | (inv >> (8 - r))) & 0xFF;
        s ^= 0x63;
        Sbox[i] = static_cast<uint8_t>(s);
        InvSbox[s] = static_cast<uint8_t>(i);
    }
    // A loop of its own, because InvSbox is filled in the order of its values and is complete only
    // after the loop above.
    for (int i = 0; i < 256; ++i) {
        unsigned s = Sbox[i], v = InvSbox[i];
        // One entry joins the S-box and a MixColumns column: for i = 0, s is 0x63 and the word is
        // 0xC66363A5. The other three tables are byte rotations of it, one for each row.
        Te[0][i] = mul(2, s) << 24 | uint32_t(s) << 16 | uint32_t(s) << 8 | mul(3, s);
        Td[0][i] = mul(14, v) << 24 | mul(9, v) << 16 | mul(13, v) << 8 | mul(11, v);
        for (int t = 1; t < 4; ++t) {
            Te[t][i] = rotr8(Te[t - 1][i]);
            Td[t][i] = rotr8(Td[t - 1][i]);
        }
    }
}

}  // namespace

// Built once per process; call_once makes a first use on two threads at once harmless.
void AES_BuildTables() { std::call_once(g_tables_once, build_tables); }

// nk is 4, 6 or 8, and rk must have room for 4 * (nk + 7) words: 44, 52 or 60.
void RIJNDAEL_KeySchedule(const uint32_t* key, uint32_t nk, uint32_t* rk) {
    AES_BuildTables();
    uint32_t total = 4 * (nk + 7);
    for (uint32_t i = 0; i < nk; ++i) rk[i] = key[i];
    for (uint32_t i = nk; i < total; ++i) {
        uint32_t t = rk[i - 1];
        // Each nk-th word is rotated, substituted and mixed with a round constant. Keys of eight
        // words get one more substitution halfway, at i % 8 == 4.
        if (i % nk == 0)
            t = sub_word((t << 8) | (t >> 24)) ^ Rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            t = sub_word(t);
        rk[i] = rk[i - nk] ^ t;
    }
}

// Encrypts the 16 bytes in place. RoundKey has to be in encryption order, so a context prepared by
// AES_DecKeySchedule for ECB or CBC does not fit here.
void AES_Encrypt(const AES_ALG_INFO* info, unsigned char* block) {
    const uint32_t* rk = info->RoundKey;
    int nr = rounds_of(info->KeyWords);
    uint32_t s0 = load_be(block) ^ rk[0], s1 = load_be(block + 4) ^ rk[1];
    uint32_t s2 = load_be(block + 8) ^ rk[2], s3 = load_be(block + 12) ^ rk[3];
    for (int r = 1; r < nr; ++r) {
        rk += 4;
        // Taking the four bytes from successive columns performs ShiftRows; the tables do the
        // substitution and MixColumns.
        uint32_t t0 = Te[0][s0 >> 24] ^ Te[1][(s1 >> 16) & 255] ^ Te[2][(s2 >> 8) & 255] ^ Te[3][s3 & 255] ^ rk[0];
        uint32_t t1 = Te[0][s1 >> 24] ^ Te[1][(s2 >> 16) & 255] ^ Te[2][(s3 >> 8) & 255] ^ Te[3][s0 & 255] ^ rk[1];
        uint32_t t2 = Te[0][s2 >> 24] ^ Te[1][(s3 >> 16) & 255] ^ Te[2][(s0 >> 8) & 255] ^ Te[3][s1 & 255] ^ rk[2];
        uint32_t t3 = Te[0][s3 >> 24] ^ Te[1][(s0 >> 16) & 255] ^ Te[2][(s1 >> 8) & 255] ^ Te[3][s2 & 255] ^ rk[3];
        // The state is replaced after the four new words are ready, since each of them reads all
        // four old ones.
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    // The last round has no MixColumns, so it uses the bare S-box.
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(Sbox[a >> 24]) << 24 | uint32_t(Sbox[(b >> 16) & 255]) << 16 |
               uint32_t(Sbox[(c >> 8) & 255]) << 8 | Sbox[d & 255];
    };
    store_be(block, last(s0, s1, s2, s3) ^ rk[0]);
    store_be(block + 4, last(s1, s2, s3, s0) ^ rk[1]);
    store_be(block + 8, last(s2, s3, s0, s1) ^ rk[2]);
    store_be(block + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

// Expects the reversed and transformed round keys of AES_DecKeySchedule; this is what lets it keep
// the loop shape of encryption.
void AES_Decrypt(const AES_ALG_INFO* info, unsigned char* block) {
    const uint32_t* rk = info->RoundKey;
    int nr = rounds_of(info->KeyWords);
    uint32_t s0 = load_be(block) ^ rk[0], s1 = load_be(block + 4) ^ rk[1];
    uint32_t s2 = load_be(block + 8) ^ rk[2], s3 = load_be(block + 12) ^ rk[3];
    for (int r = 1; r < nr; ++r) {
        rk += 4;
        // The columns are taken in the opposite direction from encryption, which undoes ShiftRows.
        uint32_t t0 = Td[0][s0 >> 24] ^ Td[1][(s3 >> 16) & 255] ^ Td[2][(s2 >> 8) & 255] ^ Td[3][s1 & 255] ^ rk[0];
        uint32_t t1 = Td[0][s1 >> 24] ^ Td[1][(s0 >> 16) & 255] ^ Td[2][(s3 >> 8) & 255] ^ Td[3][s2 & 255] ^ rk[1];
        uint32_t t2 = Td[0][s2 >> 24] ^ Td[1][(s1 >> 16) & 255] ^ Td[2][(s0 >> 8) & 255] ^ Td[3][s3 & 255] ^ rk[2];
        uint32_t t3 = Td[0][s3 >> 24] ^ Td[1][(s2 >> 16) & 255] ^ Td[2][(s1 >> 8) & 255] ^ Td[3][s0 & 255] ^ rk[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    rk += 4;
    auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        return uint32_t(InvSbox[a >> 24]) << 24 | uint32_t(InvSbox[(b >> 16) & 255]) << 16 |
               uint32_t(InvSbox[(c >> 8) & 255]) << 8 | InvSbox[d & 255];
    };
    store_be(block, last(s0, s3, s2, s1) ^ rk[0]);
    store_be(block + 4, last(s1, s0, s3, s2) ^ rk[1]);
    store_be(block + 8, last(s2, s1, s0, s3) ^ rk[2]);
    store_be(block + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

// Returns the padding length, 1 to 16, or -1. A block ending in 03 03 03 gives 3; sixteen bytes of
// 16 mean a block without data.
int PaddCheck(const unsigned char* block) {
    unsigned p = block[15];
    if (p < 1 || p > 16) return -1;
    for (unsigned i = 16 - p; i < 16; ++i)
        if (block[i] != p) return -1;
    return static_cast<int>(p);
}

namespace {

// One block of the encryption direction (x in, y out; x and y may be the same block).
void enc_block(AES_ALG_INFO* info, const unsigned char* x, unsigned char* y) {
    switch (info->ModeID) {
    case AES_MODE_ECB:
        memcpy(y, x, 16);
        AES_Encrypt(info, y);
        break;
    case AES_MODE_CBC:
        // ChainVar holds the previous ciphertext block, or the IV for the first one.
        xor16(y, x, info->ChainVar);
        AES_Encrypt(info, y);
        memcpy(info->ChainVar, y, 16);
        break;
    case AES_MODE_OFB:
        // The chain is the keystream and does not depend on the data, so decryption runs the same
        // steps.
        AES_Encrypt(info, info->ChainVar);
        xor16(y, x, info->ChainVar);
        break;
    default:  // CFB
        AES_Encrypt(info, info->ChainVar);
        // The ciphertext is formed in ChainVar first, so x is fully read before y is written.
        xor16(info->ChainVar, info->ChainVar, x);
        memcpy(y, info->ChainVar, 16);
        break;
    }
}

void dec_block(AES_ALG_INFO* info, const unsigned char* x, unsigned char* y) {
    unsigned char c[16];
    switch (info->ModeID) {
    case AES_MODE_ECB:
        memcpy(y, x, 16);
        AES_Decrypt(info, y);
        break;
    case AES_MODE_CBC:
        // The ciphertext is the next chaining value and is saved first, because y may be the same
        // block as x.
        memcpy(c, x, 16);
        memcpy(y, x, 16);
        AES_Decrypt(info, y);
        xor16(y, y, info->ChainVar);
        memcpy(info->ChainVar, c, 16);
        break;
    case AES_MODE_OFB:
        AES_Encrypt(info, info->ChainVar);
        xor16(y, x, info->ChainVar);
        break;
    default:  // CFB
        memcpy(c, x, 16);
        // CFB needs the forward cipher here too; what differs from encryption is that the chain
        // takes the input, not the output.
        AES_Encrypt(info, info->ChainVar);
        xor16(y, x, info->ChainVar);
        memcpy(info->ChainVar, c, 16);
        break;
    }
}

// A range test: the ids of the supported modes have to lie between those of ECB and CFB.
bool known_mode(uint32_t mode) { return mode >= AES_MODE_ECB && mode <= AES_MODE_CFB; }

// The n buffered bytes of a stream mode combined with E(chain).
int stream_final(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen, bool decrypt) {
    // At most 15 bytes after encryption and up to 16 after decryption, which holds back a full
    // block. With none the cipher still runs, but nothing is written.
    uint32_t n = info->BufLen;
    AES_Encrypt(info, info->ChainVar);
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char c = info->Buffer[i];
        out[i] = c ^ info->ChainVar[i];
        // The chain takes the ciphertext byte in both directions: the input when decrypting, the
        // output when encrypting.
        if (info->ModeID == AES_MODE_CFB) info->ChainVar[i] = decrypt ? c : out[i];
    }
    *outLen = n;
    info->BufLen = 0;
    return 0;
}

int block_dec_final(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen) {
    *outLen = 0;
    // An empty message is accepted and yields no bytes, even with padding selected.
    if (info->BufLen == 0) return 0;
    // Any other count means that the ciphertext was not a whole number of blocks.
    if (info->BufLen != 16) return WAES_ERROR_CIPHER_LENGTH;
    if (info->PadType != AES_PAD_NONE && info->PadType != AES_PAD_PKCS) return WAES_ERROR_INVALID_MODE;
    unsigned char block[16];
    dec_block(info, info->Buffer, block);
    info->BufLen = 0;
    if (info->PadType == AES_PAD_NONE) {
        memcpy(out, block, 16);
        *outLen = 16;
        return 0;
    }
    int p = PaddCheck(block);
    // By now the buffer is emptied and the output length is 0; out has not been written.
    if (p < 0) return WAES_ERROR_PADDING;
    memcpy(out, block, 16 - p);
    *outLen = 16 - p;
    return 0;
}

}  // namespace

// ECB and CBC can share one routine because dec_block picks the chaining by ModeID.
int ECB_DecFinal(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen) {
    return block_dec_final(info, out, outLen);
}
int CBC_DecFinal(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen) {
    return block_dec_final(info, out, outLen);
}
int OFB_DecFinal(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen) {
    return stream_final(info, out, outLen, true);
}
int CFB_DecFinal(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen) {
    return stream_final(info, out, outLen, true);
}

}  // namespace IVW

using IVW::AES_ALG_INFO;

// The mode is stored unchecked; an unknown one is reported by the updates. The IV does not reach
// the chain until Init.
int AES_SetAlgInfo(uint32_t mode, uint32_t padType, const unsigned char* iv, AES_ALG_INFO* info) {
    info->ModeID = mode;
    info->PadType = padType;
    if (iv != nullptr)
        memcpy(info->IV, iv, 16);
    else
        memset(info->IV, 0, 16);
    return 0;
}

int AES_EncKeySchedule(const unsigned char* key, uint32_t keyLen, AES_ALG_INFO* info) {
    // Lengths are in bytes. A refused length leaves the context unchanged, and the accepted ones
    // fit the eight words.
    if (keyLen != 16 && keyLen != 24 && keyLen != 32) return WAES_ERROR_KEY_LENGTH;
    uint32_t words[8];
    for (uint32_t i = 0; i < keyLen / 4; ++i) words[i] = IVW::load_be(key + 4 * i);
    info->KeyWords = keyLen / 4;
    IVW::RIJNDAEL_KeySchedule(words, info->KeyWords, info->RoundKey);
    return 0;
}

int AES_DecKeySchedule(const unsigned char* key, uint32_t keyLen, AES_ALG_INFO* info) {
    int r = AES_EncKeySchedule(key, keyLen, info);
    if (r != 0) return r;
    // OFB and CFB run the forward cipher in both directions: they keep the encryption order.
    if (info->ModeID == IVW::AES_MODE_OFB || info->ModeID == IVW::AES_MODE_CFB) return 0;
    // Equivalent inverse cipher: rounds in reverse order, InvMixColumns on the inner round keys.
    int nr = IVW::rounds_of(info->KeyWords);
    uint32_t* rk = info->RoundKey;
    // Swaps whole round keys from both ends. With ten rounds the pairs are words 0 and 40, 4 and
    // 36, and so on, until both indices meet at 20, which stays.
    for (int i = 0, j = 4 * nr; i < j; i += 4, j -= 4)
        for (int k = 0; k < 4; ++k) {
            uint32_t t = rk[i + k];
            rk[i + k] = rk[j + k];
            rk[j + k] = t;
        }
    for (int i = 4; i < 4 * nr; ++i) {
        uint32_t w = rk[i];
        // The Td tables begin with the inverse S-box, so looking up through Sbox cancels it and
        // leaves InvMixColumns alone. The first and last round keys are not transformed.
        rk[i] = IVW::Td[0][IVW::Sbox[w >> 24]] ^ IVW::Td[1][IVW::Sbox[(w >> 16) & 255]] ^
                IVW::Td[2][IVW::Sbox[(w >> 8) & 255]] ^ IVW::Td[3][IVW::Sbox[w & 255]];
    }
    return 0;
}

// Needed before each message. The round keys are not touched, so one key schedule serves several
// messages.
static void init_stream(AES_ALG_INFO* info) {
    info->BufLen = 0;
    if (info->ModeID != IVW::AES_MODE_ECB) memcpy(info->ChainVar, info->IV, 16);
}

int AES_EncInit(AES_ALG_INFO* info) {
    init_stream(info);
    return 0;
}

int AES_DecInit(AES_ALG_INFO* info) {
    init_stream(info);
    return 0;
}

int AES_EncUpdate(AES_ALG_INFO* info, const unsigned char* in, uint32_t inLen, unsigned char* out, uint32_t* outLen) {
    if (!IVW::known_mode(info->ModeID)) return WAES_ERROR_INVALID_MODE;
    uint32_t n = info->BufLen;
    *outLen = n + inLen;
    // Too little for a block: the bytes are kept and nothing is written. Otherwise whole blocks go
    // out: 5 buffered and 30 new bytes give 32 out and 3 kept.
    if (n + inLen < 16) {
        if (inLen != 0) memcpy(info->Buffer + n, in, inLen);  // an empty input may come as a null pointer
        info->BufLen += inLen;
        *outLen = 0;
        return 0;
    }
    // With bytes already buffered, output runs ahead of input: after 5 buffered bytes the first
    // block would overwrite 5 bytes not yet read. Working in place is refused once a block has to
    // be written.
    if (in == out) return WAES_ERROR_INVALID_MODE;
    memcpy(info->Buffer + n, in, 16 - n);
    in += 16 - n;
    inLen -= 16 - n;
    IVW::enc_block(info, info->Buffer, out);
    out += 16;
    for (; inLen >= 16; in += 16, out += 16, inLen -= 16) IVW::enc_block(info, in, out);
    memcpy(info->Buffer, in, inLen);
    info->BufLen = inLen;
    *outLen -= inLen;
    return 0;
}

int AES_EncFinal(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen) {
    uint32_t n = info->BufLen;
    *outLen = 0;
    switch (info->ModeID) {
    case IVW::AES_MODE_ECB:
    case IVW::AES_MODE_CBC:
        if (info->PadType == IVW::AES_PAD_NONE) {
            // Without padding the total length must be a multiple of 16.
            if (n != 0) return WAES_ERROR_PARTIAL_BLOCK;
            return 0;
        }
        if (info->PadType != IVW::AES_PAD_PKCS) return WAES_ERROR_INVALID_MODE;
        // The pad byte is the number of pad bytes: 13 buffered bytes get three of 03. With an
        // empty buffer a full block of 16s is added, so the decryptor can remove padding from
        // every message.
        memset(info->Buffer + n, static_cast<int>(16 - n), 16 - n);
        IVW::enc_block(info, info->Buffer, out);
        info->BufLen = 0;
        *outLen = 16;
        return 0;
    case IVW::AES_MODE_OFB:
    case IVW::AES_MODE_CFB: return IVW::stream_final(info, out, outLen, false);
    default: return WAES_ERROR_INVALID_MODE;
    }
}

int AES_DecUpdate(AES_ALG_INFO* info, const unsigned char* in, uint32_t inLen, unsigned char* out, uint32_t* outLen) {
    if (!IVW::known_mode(info->ModeID)) return WAES_ERROR_INVALID_MODE;
    uint32_t n = info->BufLen;
    *outLen = n + inLen;
    // The last block always stays behind for the final call (its padding).
    if (n + inLen <= 16) {
        if (inLen != 0) memcpy(info->Buffer + n, in, inLen);  // an empty input may come as a null pointer
        info->BufLen += inLen;
        *outLen = 0;
        return 0;
    }
    if (in == out) return WAES_ERROR_INVALID_MODE;
    // The buffer may already hold a full block from an earlier call; then nothing is copied and
    // that block is decrypted first.
    memcpy(info->Buffer + n, in, 16 - n);
    in += 16 - n;
    inLen -= 16 - n;
    IVW::dec_block(info, info->Buffer, out);
    out += 16;
    // The strict comparison leaves 1 to 16 bytes behind: 32 bytes into an empty buffer yield 16
    // now and 16 for the final call.
    for (; inLen > 16; in += 16, out += 16, inLen -= 16) IVW::dec_block(info, in, out);
    memcpy(info->Buffer, in, inLen);
    info->BufLen = inLen;
    *outLen -= inLen;
    return 0;
}

// ECB and CBC release the held block after the padding step; OFB and CFB turn out whatever is
// buffered.
int AES_DecFinal(AES_ALG_INFO* info, unsigned char* out, uint32_t* outLen) {
    switch (info->ModeID) {
    case IVW::AES_MODE_ECB: return IVW::ECB_DecFinal(info, out, outLen);
    case IVW::AES_MODE_CBC: return IVW::CBC_DecFinal(info, out, outLen);
    case IVW::AES_MODE_OFB: return IVW::OFB_DecFinal(info, out, outLen);
    case IVW::AES_MODE_CFB: return IVW::CFB_DecFinal(info, out, outLen);
    default: *outLen = 0; return WAES_ERROR_INVALID_MODE;
    }
}
