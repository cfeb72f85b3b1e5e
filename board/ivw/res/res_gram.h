/* The grammar resource ("IVW_GRAM", gram.bin): the phone list, the pinyin dictionary and the phones of
 * each pinyin, the tri-phone and state maps of the acoustic model, the grapheme-to-phoneme model and
 * the word dictionary with the pinyin of each word, as eight sub-resources of one container. The
 * keyword text compiler reads the container; once loaded it is never written, so several compiles
 * may read it at once. */
#ifndef IVW_RES_GRAM_H
#define IVW_RES_GRAM_H

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "fb_spliter.h"
#include "g2pdef.h"
#include "res_mgr.h"

namespace IVW {

enum GramSlot {
    GRAM_PHONE_SYMS = 0,
    GRAM_PINGY_SYMS = 1,
    GRAM_PHONE_SEQ = 2,
    GRAM_LOG2PHY = 3,
    GRAM_PHY2STATE = 4,
    GRAM_G2P_MODEL = 5,
    GRAM_WORD_SYMS = 6,
    GRAM_ALPHA_SYMS = 7,
    GRAM_SLOT_COUNT = 8
};

struct wGramResType {
    /* The slot of a sub-resource type name (exact match), or -1. */
    static int parser_rlt_type(const char* name);
};
extern const char* const gram_res_info_table[GRAM_SLOT_COUNT];

class GramSubResBase {
public:
    virtual ~GramSubResBase() {}
    virtual int load_mem_res(const char* data, unsigned length) = 0;
    virtual int get_count() const = 0;

protected:
    std::vector<char> buf_;
};

/* Lines of a dictionary text: ended by LF or CR, empty ones skipped; a last line without an end is
 * not taken. */
std::vector<std::string> gram_lines(const char* data, unsigned length);

class GramListLoader : public GramSubResBase {
public:
    int load_mem_res(const char* data, unsigned length) override;
    int get_count() const override { return lines_; }
    std::unordered_map<std::string, std::vector<int>> index;

private:
    int lines_ = 0;
};

class GramDictLoader : public GramSubResBase {
public:
    int load_mem_res(const char* data, unsigned length) override;
    int get_count() const override { return lines_; }
    /* The line numbers of the word, in file order; false when it is not in the dictionary (or the
     * dictionary did not load, so its groups are unset). */
    bool find(const char* word, int length, const int*& list, int& count) const;
    const FBSpliterResParser& parser() const { return parser_; }
    bool loaded() const { return loaded_; }

private:
    std::vector<int> line_numbers_;
    std::vector<int> group_;      /* per word position: first index into line_numbers_ */
    std::vector<uint8_t> counts_; /* per word position: lines of the word (at most 255) */
    int lines_ = 0;
    FBSpliterResParser parser_;
    bool loaded_ = false;
};

template <class T>
class GramMappingLoader : public GramSubResBase {
public:
    int load_mem_res(const char* data, unsigned length) override;
    int get_count() const override { return count_; }
    /* Row r; false when r is not a row. */
    bool row(int r, const T*& elements, int& length) const;
    int width() const { return width_; }

private:
    std::vector<T> rows_;
    std::vector<uint8_t> lengths_;
    std::vector<size_t> starts_; /* variable width: where each row starts in rows_ */
    int width_ = 0;
    int count_ = 0;
};

class GramG2pLoader : public GramSubResBase {
public:
    int load_mem_res(const char* data, unsigned length) override;
    int get_count() const override { return 0; }
    G2pRes model;
};

class GramAlphaLoader : public GramSubResBase {
public:
    int load_mem_res(const char* data, unsigned length) override;
    int get_count() const override { return static_cast<int>(lines.size()); }
    std::vector<std::string> lines;
};

class GramMemResIvw {
public:
    GramMemResIvw() {
        for (GramSubResBase*& s : slots) s = nullptr;
    }
    ~GramMemResIvw() {
        for (GramSubResBase* s : slots) delete s;
    }
    GramSubResBase* slots[GRAM_SLOT_COUNT];

private:
    GramMemResIvw(const GramMemResIvw&);
    GramMemResIvw& operator=(const GramMemResIvw&);
};

class ResLoader_IvwGram : public ResLoader {
public:
    explicit ResLoader_IvwGram(Res_mgr* m) : ResLoader(m) {}
    int set_parameter(Res*, const char*, const char*) override { return RES_MGR_ERROR_INVALID_PARA_VALUE; }
    int get_parameter(const Res*, const char*, char*, int) override { return RES_MGR_ERROR_INVALID_PARA_VALUE; }
    int unload(Res* res) override;
    int update(Res*, const char*, unsigned, Res**, int) override { return 0; }
    int save(Res*, char*, unsigned, unsigned& written) override {
        written = 0;
        return 0;
    }
    /* The container of the unpacked bytes, or null ("InValid GRAM RES."). */
    GramMemResIvw* load_res(const char* data, unsigned length);

protected:
    int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                 int offset) override;
};

}  // namespace IVW

#endif
