/* The engine's coder: whole-buffer AES encode/decode with the engine's key text and a repeating
 * XOR scrambler, behind AesEncDecInst and the flat wAesCreateInst/wAesDestroyInst. The two key
 * texts are engine settings ([aes] section, CFG_AES) whose defaults are built in. A coder belongs
 * to one thread; every encode or decode sets its algorithm record up afresh.
 *
 * Blob of aes_encode / aes_decode: u32 little-endian total length L (4 + ciphertext), then the
 * L - 4 ciphertext bytes. The caller's output must hold the bound the null-output call reports. */
#ifndef IVW_AESENC_H
#define IVW_AESENC_H

#include <string>

#include "aes_def.h"
#include "cfg_template.h"

#define IVW_CFG_AES_KEYS(X)                                \
    X(int, waes_param_normal_none, 0)                      \
    X(std::string, waes_param_aes_key, "corvane_ivw_k016") \
    X(std::string, waes_param_xor_key, "corvan3x")         \
    X(int, waes_param_normal_count, 0)

extern const char* const aes_param_str[4];

/* The coder's key texts: the AES key (its first 16 characters are the 128-bit key) and the XOR key. */
class CFG_AES : public cfg_template<CFG_AES> {
public:
#define IVW_CFG_AES_FIELD(type, key, value) type key = value;
    IVW_CFG_AES_KEYS(IVW_CFG_AES_FIELD)
#undef IVW_CFG_AES_FIELD

    static const char* const* key_table() { return aes_param_str; }
    static int normal_count() { return 4; }
    static const char* section_name() { return "aes"; }
    static const char* default_path() { return "./ivw_g.cfg"; }
    template <class Self, class V>
    static void visit(Self& self, V& v) {
        v(self.waes_param_normal_none);
        v(self.waes_param_aes_key);
        v(self.waes_param_xor_key);
        v(self.waes_param_normal_count);
    }
};

class AesEncDecInst {
public:
    virtual ~AesEncDecInst() {}
    virtual int aes_encode(const char* src, int len, char* out, int* outLen) = 0;
    virtual int aes_decode(const char* blob, char* out, int* outLen) = 0;
    virtual void xor_encode(char* buf, int len) = 0;
};

namespace IVW {

class AesEncDec : public AesEncDecInst {
public:
    AesEncDec();
    AesEncDec(int mode, int padding);
    ~AesEncDec() override;

    int aes_encode(const char* src, int len, char* out, int* outLen) override;
    int aes_decode(const char* blob, char* out, int* outLen) override;
    void xor_encode(char* buf, int len) override;

    int InitEncodeAlgInfo(const char* keyText, int mode, int padding, AES_ALG_INFO* info);
    int InitDecodeAlgInfo(const char* keyText, int mode, int padding, AES_ALG_INFO* info);
    int AESEncode(AES_ALG_INFO* info, const unsigned char* src, unsigned len, unsigned char* out, unsigned* outLen);
    int AESDecode(AES_ALG_INFO* info, const unsigned char* src, unsigned len, unsigned char* out, unsigned* outLen);
    static void Xor(const char* key, int keyLen, char* buf, int len);

private:
    AesEncDec(const AesEncDec&);
    AesEncDec& operator=(const AesEncDec&);

    AES_ALG_INFO* info_;
    int mode_;
    int padding_;
};

}  // namespace IVW

int wAesCreateInst(AesEncDecInst** out);
int wAesDestroyInst(AesEncDecInst* inst);

#endif
