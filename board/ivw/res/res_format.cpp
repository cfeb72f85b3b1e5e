/*
 * Turns stored resource bytes into usable data by unpacking snappy blocks, checking headers and
 * digests, and replacing bytes through lookup tables. A model container passes through
 * unpack_model_container, which unpacks it, copies out the outer header and then compares magic
 * and MD5. Both unzip functions expect a length word in front of the stream and report failure as
 * 0. The aligned allocator at the end stands apart from this, and its blocks must be released with
 * its own free function.
 */
#include "res_format.h"

#include <stdlib.h>
#include <string.h>

#include <snappy.h>

#include <iomanip>
#include <sstream>

#include "log/logging.h"
#include "md5.h"
#include "res_mgr.h"

namespace IVW {

namespace {

Res_Header_V3 default_header() {
    Res_Header_V3 h;
    memset(&h, 0, sizeof(h));
    h.one = 1;
    h.header_len = RES_HEADER_V3_SIZE;
    strcpy(h.type, "NULL");
    h.thousand = 1000;
    h.version = 3;
    strcpy(h.magic, RES_MAGIC);
    strcpy(h.flag, "NULL");
    h.size128 = 128;
    return h;
}

// The block's length word when it is at least 4 and within avail; else 0.
uint32_t block_length(const void* block, unsigned avail) {
    if (block == nullptr || avail < 4) return 0;
    uint32_t l;
    // The word counts itself: 104 means 100 bytes of stream, hence the l - 4 in the callers.
    // memcpy permits a block at an unaligned address.
    memcpy(&l, block, 4);
    return (l < 4 || l > avail) ? 0 : l;
}

void substitute(char* data, unsigned length, const unsigned char* table) {
    unsigned char* p = reinterpret_cast<unsigned char*>(data);
    // Bytes are taken as unsigned because a signed char of 0x80 or above would index before the
    // table.
    for (unsigned i = 0; i < length; ++i) p[i] = table[p[i]];
}

}  // namespace

// Filled at run time during static initialisation, so initialisers of globals in other source
// files must not depend on it.
const Res_Header_V3 RES_HEADER_V3_DEFAULT = default_header();

int unpack_model_container(const char* block, unsigned length, const std::string& type, std::unique_ptr<char[]>& buf,
                           unsigned& n, Res_Outer_Header& outer) {
    char* raw = nullptr;
    n = MySnappy::IvwUnzip(block, length, &raw);
    // Ownership is taken before n is tested, since IvwUnzip allocates a buffer even when it fails.
    buf.reset(raw);
    if (n == 0) {
        IVW_LOG(ERROR) << "data_size = " << 0 << " ERROR: ret = " << RES_MGR_ERROR_UNZIP;
        return RES_MGR_ERROR_UNZIP;
    }
    {
        std::ostringstream rate;
        rate << std::fixed << std::setprecision(1) << static_cast<double>(length) / n;
        IVW_LOG(INFO) << "load_imp"
                      << " | Zip rate = " << rate.str();
    }
    if (!read_outer_header(buf.get(), n, outer) || strncmp(outer.magic, RES_MAGIC, sizeof(outer.magic)) != 0) {
        IVW_LOG(ERROR) << "Res " << type << " Head Error!"
                       << " ERROR: ret = " << RES_MGR_ERROR_CHECK;
        return RES_MGR_ERROR_CHECK;
    }
    std::string digest = STDMD5::MD5(buf.get() + RES_OUTER_HEADER_SIZE, n - RES_OUTER_HEADER_SIZE).hexdigest();
    if (strncmp(outer.md5, digest.c_str(), sizeof(outer.md5)) != 0) {
        IVW_LOG(ERROR) << "Res " << type << " is InValid"
                       << " ERROR: ret = " << RES_MGR_ERROR_CHECK;
        return RES_MGR_ERROR_CHECK;
    }
    return 0;
}

bool read_outer_header(const void* data, size_t avail, Res_Outer_Header& out) {
    if (data == nullptr || avail < sizeof(out)) return false;
    memcpy(&out, data, sizeof(out));
    return true;
}

bool read_res_header_v3(const void* data, size_t avail, Res_Header_V3& out) {
    if (data == nullptr || avail < sizeof(out)) return false;
    memcpy(&out, data, sizeof(out));
    return true;
}

void mlp_decrypt_data(char* data, unsigned length) { substitute(data, length, mlp_de_table); }

}  // namespace IVW

namespace MySnappy {

// The one-byte placeholder means that the caller can delete[] *out after any return. The size
// stated in the stream is held against maxOut before memory is allocated for it.
unsigned IvwUnzip(const void* block, unsigned avail, char** out, unsigned maxOut) {
    *out = new char[1];
    uint32_t l = IVW::block_length(block, avail);
    if (l == 0) return 0;
    const char* stream = static_cast<const char*>(block) + 4;
    size_t n = 0;
    if (!snappy::GetUncompressedLength(stream, l - 4, &n) || n == 0 || n > maxOut) return 0;
    char* buf = new char[n];
    if (!snappy::RawUncompress(stream, l - 4, buf)) {
        delete[] buf;
        return 0;
    }
    delete[] * out;
    *out = buf;
    return static_cast<unsigned>(n);
}

}  // namespace MySnappy

namespace MySnappyEsr {

// Writes into the caller's buffer, which must hold capacity bytes. A stream that unpacks to
// nothing also returns 0, just like a failure.
unsigned UnzipWfst(const void* block, unsigned avail, char** out, unsigned capacity) {
    uint32_t l = IVW::block_length(block, avail);
    const char* stream = static_cast<const char*>(block) + 4;
    size_t n = 0;
    if (l == 0 || !snappy::GetUncompressedLength(stream, l - 4, &n) || n > capacity) {
        IVW_LOG(ERROR) << "MyURVO_ESR::snappy::Unzip function | URVO_ESR::snappy::GetUncompressedLength err"
                       << " ERROR: ret = " << 0;
        return 0;
    }
    if (!snappy::RawUncompress(stream, l - 4, *out)) {
        IVW_LOG(ERROR) << "MyURVO_ESR::snappy::Unzip function | URVO_ESR::snappy::RawUncompress err"
                       << " ERROR: ret = " << n;
        return 0;
    }
    return static_cast<unsigned>(n);
}

}  // namespace MySnappyEsr

void encrypt_data(char* data, unsigned length) { IVW::substitute(data, length, encrypt_table); }

void decrypt_data(char* data, unsigned length) { IVW::substitute(data, length, decrypt_table); }

void En_decrpter::decrypt_data(char* data, unsigned length) { IVW::substitute(data, length, IVW::wfst_de_table); }

void* ivMemalign(unsigned size) {
    unsigned char* raw = static_cast<unsigned char*>(malloc(static_cast<size_t>(size) + 32));
    if (raw == nullptr) return nullptr;
    // d runs from 1 to 32, so there is always a byte before the result to store it in. An address
    // of 1008 gives d = 16 and returns 1024; an already aligned 1024 gives 32 and returns 1056.
    unsigned d = 32 - static_cast<unsigned>(reinterpret_cast<uintptr_t>(raw) % 32);
    raw[d - 1] = static_cast<unsigned char>(d);
    return raw + d;
}

void ivMemalignFree(void* block) {
    if (block == nullptr) return;
    unsigned char* p = static_cast<unsigned char*>(block);
    // The byte before the block holds its distance from the malloc address, so a pointer not
    // obtained from ivMemalign must not come here.
    free(p - p[-1]);
}
