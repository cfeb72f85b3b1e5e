/* The keyword text compiler ("IVW_CONTENT"): a content text such as "derid;nCM:600" is read against
 * one loaded grammar resource ("IVW_GRAM") into pronunciation alternatives, phone, tri-phone and
 * state sequences, and compiled into a keyword net that the engine binds like keyword.irf; saving it
 * writes keyword text. A loader serves one operation; the grammar container is only read. */
#ifndef IVW_RES_CONTENT_H
#define IVW_RES_CONTENT_H

#include <stdint.h>

#include <string>
#include <vector>

#include "res_gram.h"
#include "res_keyword.h"

namespace IVW {

const int kContentMaxLength = 128;
const int kContentMaxAlternatives = 8;

typedef std::vector<int16_t> StateSeq;

class ResLoader_IvwContent : public ResLoader_KeyWord {
public:
    explicit ResLoader_IvwContent(Res_mgr* m) : ResLoader_KeyWord(m) {}
    ~ResLoader_IvwContent() override {}
    int update(Res* res, const char* data, unsigned length, Res** deps, int count) override;

    /* The compile proper: a new net holding old's entries and labels and the text's, or null (old
     * then untouched). On success old has been deleted. */
    KeywordNet* load_res(KeywordNet* old, const char* text, unsigned length);

    /* Reading (keyword text to alternatives). */
    int gene_state_seq(const std::string& gbk, std::vector<StateSeq>& seqs, std::vector<std::string>& readings);
    int chinese_split(const std::string& alpha, std::string& out);
    int chineseword_split(const std::string& run, std::string& out);
    int chinese2alpha(const std::string& split, int& n, std::vector<std::string>& alphas);
    static void number2alpha(const char* text, int length, int mode, std::string& out);

    /* Sequences (alternatives to state ids). counts: state sequences kept per alternative. */
    int alpha2state(std::vector<std::string>& alphas, int& n, bool number, std::vector<StateSeq>& seqs,
                    std::vector<int>& counts);
    int gene_state(const std::string& alpha, int n, std::vector<StateSeq>& seqs, int& built);
    int allword_to_phone_seq(const std::string& alpha, int n, std::vector<std::vector<int>>& phones,
                             std::vector<std::vector<int>>& bounds, int& count);
    int tri_phone_to_state_id_seq(const std::vector<std::vector<int>>& phys, int n,
                                  std::vector<std::vector<int>>& bounds, std::vector<StateSeq>& seqs);

    const GramMemResIvw* pGramRes_ = nullptr;
    /* Syllable starts (phone positions) of each state sequence kept, in the order of the sequences. */
    std::vector<std::vector<int>> wordBounds_;

protected:
    int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                 int offset) override;

private:
    int compile_into(GeneralResourceLink* link, const char* data, unsigned length, const WREC_RES_SET& key,
                     const Res* const* deps, int count);
    template <class T>
    const T* slot(int s) const;
};

/* Well-formedness of a text up to its first NUL, as the compiler tests it. */
bool content_is_utf8(const std::string& text);
bool content_is_gbk(const std::string& text);

}  // namespace IVW

#endif
