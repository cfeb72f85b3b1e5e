/* The decoding-graph family: the "WFST" container (graph plus its label-to-state map, which the
 * container registers as a resource of its own), the state map ("TRIPHO2STATEID") and the
 * tri-phone symbol table ("TRIPHONESYMS"). Every payload is a compressed block whose unpacked bytes
 * are decoded with En_decrpter. Every count, offset and index read from a file is checked against
 * the unpacked size before use; a resource that fails a check is refused with 60001. */
#ifndef IVW_RES_WFST_H
#define IVW_RES_WFST_H

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fb_spliter.h"
#include "res_mgr.h"

namespace IVW {

const unsigned kWfstBlobHeader = 544;
const unsigned kWfstStateRecord = 8;
const unsigned kWfstArcRecord = 10;
const short kWfstVersion = 1000;

/* The decoding graph; the three record pointers point into data, which the net owns. */
struct WfstNet {
    char* nodes;
    int node_num;
    char* end_nodes;
    int end_node_num;
    int max_level;
    char* arcs;
    unsigned aux_count;
    char* data;
    unsigned arc_num; /* records in the arc table: the bound every node's arc runs must keep */
};

/* The label-to-state map. */
struct StateIdMap {
    int* state_ids;
    int state_num;
};

class TriphoneSymsBase {
public:
    virtual ~TriphoneSymsBase() {}
    virtual int load_mem_res(const char* data, unsigned length) = 0;
    virtual int get_triphoneID(int left, int center, int right) const = 0;
    virtual int get_siltriphoneID() const = 0;
    virtual int get_blanktriphoneID() const = 0;
    virtual int get_phone(const char* name, unsigned length) const = 0;
    virtual int get_phone(const char* name) const = 0;
    virtual const char* get_phone(int index) const = 0;
};

class TriphsymsChineseRes : public TriphoneSymsBase {
public:
    /* 0, or 60001 when the two sections do not fit the bytes or the table lacks its index words. */
    int load_mem_res(const char* data, unsigned length) override;
    /* The tri-phone id, or -1 (also for phones out of range and runs outside the table). */
    int get_triphoneID(int left, int center, int right) const override;
    int binary_find_triphone_id(int start, int count, int right) const;
    int get_siltriphoneID() const override { return sil_triphone_id; }
    int get_blanktriphoneID() const override { return blank_triphone_id; }
    /* -1 for a name that is not a phone. */
    int get_phone(const char* name, unsigned length) const override;
    int get_phone(const char* name) const override;
    /* Null for an index out of range. */
    const char* get_phone(int index) const override;

    std::vector<uint32_t> triphone_table;
    std::vector<char> phone_names;
    std::map<std::string, int> phone_map;
    std::vector<std::string> phone_list;
    int phone_num = 0;
    int sil_triphone_id = -1;
    int sil_id = 0;
    int blank_triphone_id = -1;
};

/* Blocks of 512 elements; a run is contiguous inside one block, a new block is added when the
 * current one has no room. */
template <class T>
class FixElementBlockEsr {
public:
    static const unsigned kBlock = 512;
    /* Null for a run longer than a block. */
    T* take(unsigned n) {
        if (n > kBlock) return nullptr;
        if (blocks_.empty() || used_ + n > kBlock) {
            blocks_.emplace_back(new T[kBlock]());
            used_ = 0;
        }
        T* run = blocks_.back().get() + used_;
        used_ += n;
        return run;
    }

private:
    std::vector<std::unique_ptr<T[]>> blocks_;
    unsigned used_ = 0;
};

struct OneSubWord {
    int32_t value;
};

/* The word symbol table: word texts, their 8-byte records, byte runs and values, and (version 3)
 * a string block and per-word sub-words. */
class WordSymsRes {
public:
    struct WordInfo {
        signed char* run;
        int value;
    };
    struct SubWords {
        signed char* header; /* c + 1 bytes: byte k (1..c) is the element count of sub-word k */
        OneSubWord** subs;
    };
    /* 0, or 60001 when a section lies outside the n bytes or a count does not fit its section. */
    int loadMemRes(const char* data, unsigned length);

    std::unique_ptr<FBSpliterResParser> word_index;
    int word_num = 0;
    std::vector<char> word_text;
    std::vector<char*> words;
    std::vector<char> pairs;
    int pair_num = 0;
    std::vector<signed char> word_data;
    std::vector<WordInfo> word_info;
    std::vector<char> text_block;
    std::vector<char*> texts;
    std::vector<SubWords> sub_words;
    bool build_index = true;
    FixElementBlockEsr<signed char> byte_pool;
    FixElementBlockEsr<OneSubWord*> pointer_pool;
    FixElementBlockEsr<OneSubWord> element_pool;
};

/* Loaders whose parameters are only validated and which have no update or save. */
class ResLoaderWfstFamily : public ResLoader {
public:
    explicit ResLoaderWfstFamily(Res_mgr* m) : ResLoader(m) {}
    int set_parameter(Res* res, const char* name, const char* value) override;
    int get_parameter(const Res* res, const char* name, char* buffer, int length) override;
    int update(Res*, const char*, unsigned, Res**, int) override { return 0; }
    int save(Res*, char*, unsigned, unsigned&) override { return 0; }
};

class ResLoader_Wfst : public ResLoaderWfstFamily {
public:
    explicit ResLoader_Wfst(Res_mgr* m) : ResLoaderWfstFamily(m) {}
    int load(Res*& res, const char* path, int length, const WREC_RES_SET& key, const Res** deps, int count) override;
    int unload(Res* res) override;
    int wLoadWfstResNew(const char* path, unsigned offset, WfstNet*& net, GeneralResourceLink* link);

protected:
    int load_imp(Res*&, const char*, unsigned, const WREC_RES_SET&, const Res**, int, int) override { return 0; }
};

class ResLoader_TriPhone2StateId : public ResLoaderWfstFamily {
public:
    explicit ResLoader_TriPhone2StateId(Res_mgr* m) : ResLoaderWfstFamily(m) {}
    int unload(Res* res) override;

protected:
    int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                 int offset) override;
};

class ResLoader_Triphone : public ResLoaderWfstFamily {
public:
    explicit ResLoader_Triphone(Res_mgr* m) : ResLoaderWfstFamily(m) {}
    int unload(Res* res) override;

protected:
    int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                 int offset) override;
};

class SubResLoader_WordSyms : public ResLoaderWfstFamily {
public:
    explicit SubResLoader_WordSyms(Res_mgr* m) : ResLoaderWfstFamily(m) {}
    int unload(Res* res) override;

protected:
    int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                 int offset) override;
};

/* Frees a net and its blob (null allowed). */
void free_wfst_net(WfstNet* net);

}  // namespace IVW

#endif
