// The grammar container and its eight sub-resource loaders.
#include "res_gram.h"

#include <string.h>

#include <memory>

#include "ivw_str_split.h"
#include "log/logging.h"
#include "md5.h"
#include "perf_log.h"
#include "res_format.h"

namespace IVW {

// Turns a packed grammar container into eight typed loaders and hangs them on a resource link.
// Loading unpacks the snappy block, checks the payload's bounds and digest, then walks the
// sub-records, decodes the flagged ones and passes each to the loader its type name selects.
// Dictionary loaders then answer words with line numbers, and mapping loaders answer row numbers
// with elements. A name's position in this table is its index in slots, so the table and GramSlot
// must keep the same order.
const char* const gram_res_info_table[GRAM_SLOT_COUNT] = {"phone.syms", "pingy.syms", "phone.seq", "log2phy",
                                                          "phy2state",  "g2pmodel",   "word.syms", "alpha.syms"};

// Needs a terminated name. load_res copies the type out of its 32-byte field first, because a name
// that fills the field has no NUL.
int wGramResType::parser_rlt_type(const char* name) {
    for (int i = 0; i < GRAM_SLOT_COUNT; ++i)
        if (strcmp(name, gram_res_info_table[i]) == 0) return i;
    return -1;
}

// For example, "ab\r\ncd\nef" gives "ab" and "cd": the empty piece between CR and LF is skipped
// and "ef" has no end. Skipped lines take no number, so line numbers count non-empty lines from 0.
std::vector<std::string> gram_lines(const char* data, unsigned length) {
    std::vector<std::string> lines;
    unsigned start = 0;
    for (unsigned i = 0; i < length; ++i) {
        if (data[i] != '\n' && data[i] != '\r') continue;
        if (i > start) lines.emplace_back(data + start, i - start);
        start = i + 1;
    }
    return lines;
}

// ---- sub-resources -------------------------------------------------------------------------------

int GramListLoader::load_mem_res(const char* data, unsigned length) {
    std::vector<std::string> lines = gram_lines(data, length);
    index.clear();
    // A text that occurs on several lines keeps all its line numbers, in rising order.
    for (size_t i = 0; i < lines.size(); ++i) index[lines[i]].push_back(static_cast<int>(i));
    lines_ = static_cast<int>(lines.size());
    return 0;
}

// Groups the line numbers by word in two passes: the first finds each line's word position and
// counts lines per word, the second places them. loaded_ turns true only at the end, so find
// refuses a dictionary whose load stopped halfway.
int GramDictLoader::load_mem_res(const char* data, unsigned length) {
    PerfLogRpt trace("load_mem_res");
    loaded_ = false;
    parser_.build_hash_table(data, length);
    std::vector<std::string> lines = gram_lines(data, length);
    const size_t words = parser_.entries.size();
    lines_ = static_cast<int>(lines.size());
    line_numbers_.assign(lines.size(), 0);
    group_.assign(words, 0);
    counts_.assign(words, 0);
    std::vector<int> position(lines.size());
    std::vector<int> total(words, 0);
    for (size_t h = 0; h < lines.size(); ++h) {
        int w = parser_.get_word_index(lines[h].data(), static_cast<int>(lines[h].size()));
        // The position indexes total, group_ and counts_, so one outside the parser's entries ends
        // the load.
        if (w < 0 || static_cast<size_t>(w) >= words) {
            IVW_LOG(ERROR) << "WARN: " << lines[h] << " is NOT find."
                           << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
            return RES_MGR_ERROR_INVALID_LENGTH;
        }
        // A word's count is 8-bit: more lines than that cannot be listed.
        if (++total[static_cast<size_t>(w)] > 255) {
            IVW_LOG(ERROR) << "WARN: " << lines[h] << " has more than 255 lines."
                           << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
            return RES_MGR_ERROR_INVALID_LENGTH;
        }
        position[h] = w;
    }
    // Running sums give each word its own stretch of line_numbers_. With lines A, B, A at
    // positions 0, 1, 0, total is {2, 1}, group_ becomes {0, 2} and line_numbers_ ends as {0, 2,
    // 1}.
    int sum = 0;
    for (size_t w = 0; w < words; ++w) {
        group_[w] = sum;
        sum += total[w];
    }
    for (size_t h = 0; h < lines.size(); ++h) {
        const size_t w = static_cast<size_t>(position[h]);
        // counts_ doubles as the write cursor within the group. It started at 0 and ends at the
        // word's total, which the first pass kept within 8 bits.
        line_numbers_[static_cast<size_t>(group_[w]) + counts_[w]] = static_cast<int>(h);
        ++counts_[w];
    }
    loaded_ = true;
    return 0;
}

// The list points into line_numbers_, so it holds only until this loader is loaded again or
// destroyed.
bool GramDictLoader::find(const char* word, int length, const int*& list, int& count) const {
    if (!loaded_) return false;
    int w = parser_.get_word_index(word, length);
    if (w < 0 || static_cast<size_t>(w) >= counts_.size() || counts_[static_cast<size_t>(w)] == 0) return false;
    list = line_numbers_.data() + group_[static_cast<size_t>(w)];
    count = counts_[static_cast<size_t>(w)];
    return true;
}

// The first byte of a 16-byte header gives the row width in elements. Zero means that each row
// carries its own length.
template <class T>
int GramMappingLoader<T>::load_mem_res(const char* data, unsigned length) {
    rows_.clear();
    lengths_.clear();
    starts_.clear();
    count_ = 0;
    if (length < 16) {
        IVW_LOG(ERROR) << "load_mem_res"
                       << " | mapping shorter than its header"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    // Read as unsigned, so widths from 128 to 255 do not turn negative.
    width_ = static_cast<uint8_t>(data[0]);
    const char* p = data + 16;
    const size_t avail = length - 16;
    if (width_ > 0) {
        // Bytes that do not fill a row are dropped: width 3 with 2-byte elements and 20 bytes
        // gives 3 rows and leaves 2 bytes over.
        const size_t n = avail / (static_cast<size_t>(width_) * sizeof(T));
        rows_.resize(n * static_cast<size_t>(width_));
        if (!rows_.empty()) memcpy(rows_.data(), p, rows_.size() * sizeof(T));
        count_ = static_cast<int>(n);
        return 0;
    }
    // Variable rows: a length byte and that many elements; a row cut short by the end is not one.
    for (size_t at = 0; at < avail;) {
        // The loop condition keeps at below avail, so the subtraction below cannot wrap. A length
        // of 0 is a valid empty row and still takes a row number.
        const size_t k = static_cast<uint8_t>(p[at]);
        if (k * sizeof(T) > avail - at - 1) break;
        starts_.push_back(rows_.size());
        lengths_.push_back(static_cast<uint8_t>(k));
        const size_t old = rows_.size();
        rows_.resize(old + k);
        if (k != 0) memcpy(rows_.data() + old, p + at + 1, k * sizeof(T));
        at += 1 + k * sizeof(T);
    }
    count_ = static_cast<int>(lengths_.size());
    return 0;
}

// Elements point into rows_ and stay valid until the next load. Fixed rows are found by
// multiplication, variable ones through starts_.
template <class T>
bool GramMappingLoader<T>::row(int r, const T*& elements, int& length) const {
    if (r < 0 || r >= count_) return false;
    if (width_ > 0) {
        elements = rows_.data() + static_cast<size_t>(r) * static_cast<size_t>(width_);
        length = width_;
    } else {
        elements = rows_.data() + starts_[static_cast<size_t>(r)];
        length = lengths_[static_cast<size_t>(r)];
    }
    return true;
}

// The template bodies live in this source file, so another element type needs its own
// instantiation here to link.
template class GramMappingLoader<char>;
template class GramMappingLoader<short>;

int GramG2pLoader::load_mem_res(const char* data, unsigned length) {
    model.clear();
    // The low half of payload_len at offset 96. It is read only when a whole header is there, and
    // the length tests below run before the digest touches the payload.
    const unsigned n = length >= RES_HEADER_V3_SIZE ? u32_at(data + 96) : 0;
    if (length < RES_HEADER_V3_SIZE || n > length - RES_HEADER_V3_SIZE ||
        STDMD5::MD5(data + RES_HEADER_V3_SIZE, n).hexdigest() != std::string(data + 62, 32)) {
        IVW_LOG(ERROR) << "err, load g2p model_data failed,md5 err"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    if (int r = model.load_model(data + RES_HEADER_V3_SIZE, n)) {
        IVW_LOG(ERROR) << "err,load g2p model failed"
                       << " ERROR: ret = " << r;
        return r;
    }
    return 0;
}

int GramAlphaLoader::load_mem_res(const char* data, unsigned length) {
    lines.clear();
    spIvw::split_full_str(std::string(data, length), lines, "\n\r", -1);
    return 0;
}

// ---- container -----------------------------------------------------------------------------------

namespace {

// The type field may be full without a terminator, so its size bounds the scan.
std::string type_name(const WREC_RES_SET& key) {
    return std::string(key.szResType_, strnlen(key.szResType_, WREC_RES_TYPE_SIZE));
}

// The caller owns the new loader. The default case serves GRAM_ALPHA_SYMS, so slot must already be
// a valid one.
GramSubResBase* make_loader(int slot) {
    switch (slot) {
    case GRAM_PHONE_SYMS: return new GramListLoader;
    case GRAM_PINGY_SYMS:
    case GRAM_WORD_SYMS: return new GramDictLoader;
    case GRAM_PHONE_SEQ: return new GramMappingLoader<char>;
    case GRAM_LOG2PHY:
    case GRAM_PHY2STATE: return new GramMappingLoader<short>;
    case GRAM_G2P_MODEL: return new GramG2pLoader;
    default: return new GramAlphaLoader;
    }
}

}  // namespace

// The unique_ptr frees the loaders made so far when a later record is refused. The caller owns the
// result.
GramMemResIvw* ResLoader_IvwGram::load_res(const char* data, unsigned length) {
    std::unique_ptr<GramMemResIvw> gram(new GramMemResIvw);
    const uint64_t h = length >= RES_HEADER_V3_SIZE ? u16_at(data + 2) : 0;
    const unsigned subs = length >= RES_HEADER_V3_SIZE ? u16_at(data + 60) : 0;
    // The sum is 64-bit: a 16-bit header length plus a 32-bit payload length cannot wrap.
    const uint64_t end = h + (length >= RES_HEADER_V3_SIZE ? u64_at(data + 96) & 0xFFFFFFFFu : 0);
    // The sub-resources are read only inside the payload, and the payload only inside the bytes.
    int read = length >= RES_HEADER_V3_SIZE && end <= length ? 0 : -1;
    uint64_t pos = h;
    for (unsigned i = 0; read >= 0 && i < subs; ++i) {
        // A sub-resource's header and data must lie inside the payload, whatever the digest says.
        if (end - pos < RES_HEADER_V3_SIZE || pos > end) {
            read = -1;
            break;
        }
        const char* sub = data + pos;
        const uint64_t s = u16_at(sub + 2);
        const uint64_t n = u64_at(sub + 96);
        // Written as subtractions from what is left, so that large lengths in the file cannot
        // overflow a sum.
        if (s < RES_HEADER_V3_SIZE || s > end - pos || n > end - pos - s) {
            read = -1;
            break;
        }
        const std::string type(sub + 4, strnlen(sub + 4, 32));
        // Records start at multiples of 16 bytes of data: n = 20 advances by 32. The padding of
        // the last record may carry next past end, which matters only if another record is
        // expected.
        const uint64_t next = pos + s + ((n + 15) & ~uint64_t(15));
        const int slot = wGramResType::parser_rlt_type(type.c_str());
        // An unknown type is skipped and not counted.
        if (slot < 0) {
            IVW_LOG(WARNING) << "Invalid GRAM RES type: " << type;
        } else {
            // A repeated type replaces the earlier loader, which must be freed first.
            delete gram->slots[slot];
            gram->slots[slot] = make_loader(slot);
            const bool encrypted = strnlen(sub + 104, 8) == 7 && memcmp(sub + 104, "encrypt", 7) == 0;
            if (encrypted) {
                // The input is const, so decoding works on a copy. The copy dies with this block,
                // so a loader must not keep pointers into the bytes it is given.
                std::vector<char> plain(sub + s, sub + s + n);
                if (!plain.empty()) decrypt_data(plain.data(), static_cast<unsigned>(plain.size()));
                gram->slots[slot]->load_mem_res(plain.data(), static_cast<unsigned>(n));
            } else {
                gram->slots[slot]->load_mem_res(sub + s, static_cast<unsigned>(n));
            }
            ++read;
        }
        pos = next;
    }
    // Exactly eight recognised records are required. The -1 of a bounds failure ends here too.
    if (read != GRAM_SLOT_COUNT) {
        IVW_LOG(ERROR) << "InValid GRAM RES."
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    return gram.release();
}

int ResLoader_IvwGram::load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res**, int,
                                int offset) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "load link should not be NULL. szResType_=" << type_name(key) << ", nResID_=" << key.nResID_
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    if (length == 0 || data == nullptr) {
        IVW_LOG(ERROR) << "RES len must longer than 0. szResType_=" << type_name(key) << ", nResID_=" << key.nResID_
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    char* raw = nullptr;
    // The buffer is handed out even when unpacking fails, so buf takes it before the length is
    // looked at.
    const unsigned n = MySnappy::IvwUnzip(data + offset, length, &raw);
    std::unique_ptr<char[]> buf(raw);
    // The payload the header describes must lie inside the unpacked bytes before it is digested.
    bool ok = n >= RES_HEADER_V3_SIZE;
    uint64_t h = 0, payload = 0;
    if (ok) {
        h = u16_at(raw + 2);
        payload = u64_at(raw + 96) & 0xFFFFFFFFu;
        // The order matters: h <= n must hold before n - h is formed, and both lengths before the
        // digest reads the payload.
        ok = h >= RES_HEADER_V3_SIZE && h <= n && payload <= n - h &&
             STDMD5::MD5(raw + h, static_cast<unsigned>(payload)).hexdigest() == std::string(raw + 62, 32);
    }
    if (!ok) {
        IVW_LOG(ERROR) << "Res " << type_name(key) << " is InValid"
                       << " ERROR: ret = " << RES_MGR_ERROR_CHECK;
        return RES_MGR_ERROR_CHECK;
    }
    GramMemResIvw* gram = load_res(raw, n);
    if (gram == nullptr) return RES_MGR_ERROR_CHECK;
    // The link is set only after every check, so a failed load leaves it as it was. It holds the
    // container until unload.
    link->res_data = gram;
    return 0;
}

// Frees the link as well as the container, so res must not be used after a return of 0.
int ResLoader_IvwGram::unload(Res* res) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "unload"
                       << " | pReslink should not be null";
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    delete static_cast<GramMemResIvw*>(link->res_data);
    link->res_data = nullptr;
    delete link;
    return 0;
}

}  // namespace IVW
