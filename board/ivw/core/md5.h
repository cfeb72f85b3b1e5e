/* STDMD5::MD5: the MD5 digest (RFC 1321) of resource bytes and of the audio written to an engine
 * instance. An object belongs to one thread; digest() is valid once finalized. */
#ifndef IVW_MD5_H
#define IVW_MD5_H

#include <stdint.h>

#include <string>

namespace STDMD5 {

class MD5 {
public:
    MD5();
    /* Digests the whole of data at once; the digest is ready on return. */
    MD5(const char* data, unsigned length);

    void update(const unsigned char* data, unsigned length);
    void update(const char* data, unsigned length) { update(reinterpret_cast<const unsigned char*>(data), length); }
    /* Pads, appends the bit count and fixes the digest; a second call does nothing. */
    MD5& finalize();

    bool finalized() const { return finalized_; }
    const unsigned char* digest() const { return digest_; }
    /* 32 lowercase hexadecimal digits; empty until finalized. */
    std::string hexdigest() const;

private:
    void init();
    void transform(const unsigned char* block);

    bool finalized_;
    unsigned char buffer_[64];
    uint32_t count_[2]; /* bits, low word first */
    uint32_t state_[4];
    unsigned char digest_[16];
    uint32_t length_;
};

}  // namespace STDMD5

#endif
