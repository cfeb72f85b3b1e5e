/* Layouts shared by the resource loaders (all numbers little-endian): the 84-byte outer header,
 * the 128-byte Res_Header_V3, the compressed block (u32 total length, 4 included, then a raw snappy
 * stream) and the byte-substituted payload; and 32-byte aligned buffers for model weights.
 * Readers take the bytes available with every layout and refuse what does not fit. */
#ifndef IVW_RES_FORMAT_H
#define IVW_RES_FORMAT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

namespace IVW {

#define RES_OUTER_HEADER_SIZE 84
#define RES_HEADER_V3_SIZE 128
#define RES_MAGIC "corvane"

struct Res_Outer_Header {
    char magic[10]; /* "corvane" and its terminator */
    char type[10];  /* model kind ("MLP_ENN", ...) */
    char md5[33];   /* MD5 of the bytes from offset 84 to the end, 32 hex digits and a NUL */
    char unused[31];
};

struct Res_Header_V3 {
    uint16_t one;        /* always 1 */
    uint16_t header_len; /* the payload starts this many bytes after the header */
    char type[32];       /* payload name */
    uint16_t thousand;   /* always 1000 */
    uint16_t version;    /* 3 for a payload a model loader decodes when flagged */
    uint32_t zero0;
    char magic[16];     /* "corvane" */
    uint16_t sub_count; /* sub-records that follow (containers) */
    char md5[32];       /* payload digest, no terminator */
    uint16_t zero1;
    uint64_t payload_len;
    char flag[8];     /* "ENCRYPT"/"encrypt" when substituted, else "NULL" */
    uint32_t size128; /* always 128 */
    uint32_t zero2;
    uint32_t unpacked_len; /* a decoding-graph sub-record's unpacked length */
    uint32_t zero3;
};

static_assert(sizeof(Res_Outer_Header) == RES_OUTER_HEADER_SIZE, "outer header is 84 bytes");
static_assert(sizeof(Res_Header_V3) == RES_HEADER_V3_SIZE, "Res_Header_V3 is 128 bytes");
static_assert(offsetof(Res_Header_V3, sub_count) == 60 && offsetof(Res_Header_V3, payload_len) == 96 &&
                  offsetof(Res_Header_V3, flag) == 104 && offsetof(Res_Header_V3, unpacked_len) == 120,
              "Res_Header_V3 field offsets");

extern const Res_Header_V3 RES_HEADER_V3_DEFAULT;

/* Copies a header out of data; false when fewer bytes than the header are available. */
bool read_outer_header(const void* data, size_t avail, Res_Outer_Header& out);
bool read_res_header_v3(const void* data, size_t avail, Res_Header_V3& out);

/* Unpacked blocks are refused beyond this size (no resource of the board comes near it). */
const unsigned kMaxUnpackedLength = 64u << 20;

/* Little-endian fields read from anywhere in a file's bytes: weights and headers are not aligned. */
inline uint16_t u16_at(const char* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

inline uint32_t u32_at(const char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline uint64_t u64_at(const char* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

/* The model containers' first steps: unpacks the snappy block (logging the zip rate) and checks the
 * outer header's magic and the digest of everything after it. 0 with the unpacked bytes in buf, their
 * length in n and the header in outer; otherwise the logged RES_MGR_ERROR_UNZIP or _CHECK. */
int unpack_model_container(const char* block, unsigned length, const std::string& type, std::unique_ptr<char[]>& buf,
                           unsigned& n, Res_Outer_Header& outer);

}  // namespace IVW

namespace MySnappy {
/* Unpacks the block at block (avail bytes readable there) into a new buffer handed out through
 * out (freed with delete[]) and returns its length. 0 for a block whose length word is below 4
 * or beyond avail, a stream that does not unpack, or one that would unpack beyond maxOut; the
 * (empty) buffer is handed out all the same. */
unsigned IvwUnzip(const void* block, unsigned avail, char** out, unsigned maxOut = IVW::kMaxUnpackedLength);
}  // namespace MySnappy

namespace MySnappyEsr {
/* Unpacks the block into the capacity bytes at *out and returns the unpacked length; 0 (with an
 * ERROR line) for a bad length word, a stream that does not unpack, or one that does not fit. */
unsigned UnzipWfst(const void* block, unsigned avail, char** out, unsigned capacity);
}  // namespace MySnappyEsr

/* Byte substitution: every byte b becomes table[b]. encrypt_table is the inverse of decrypt_table
 * (text and vector resources); the acoustic models and the decoding-graph family each decode with
 * their own de_table. The tables are written by tools/gen_ivw_res (res_subst_tables.cpp). */
extern const unsigned char encrypt_table[256];
extern const unsigned char decrypt_table[256];
namespace IVW {
extern const unsigned char mlp_de_table[256];
extern const unsigned char wfst_de_table[256];
}  // namespace IVW

void encrypt_data(char* data, unsigned length);
void decrypt_data(char* data, unsigned length);

class En_decrpter {
public:
    static void decrypt_data(char* data, unsigned length);
};

namespace IVW {
/* The substitution of the acoustic-model loader's payload. */
void mlp_decrypt_data(char* data, unsigned length);
}  // namespace IVW

/* A block of at least size bytes at a multiple of 32, or null; the byte before it holds the
 * distance (1-32) back to the allocation. Freed with ivMemalignFree. */
void* ivMemalign(unsigned size);
void ivMemalignFree(void* block);

#endif
