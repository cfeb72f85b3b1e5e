// The keyword text compiler: content text -> alternatives -> phone, tri-phone and state sequences ->
// keyword net.
#include "res_content.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "gbk_unicode.h"
#include "ivw_cfg.h"
#include "ivw_ini_section.h"
#include "ivw_str_split.h"
#include "log/logging.h"
#include "perf_log.h"

namespace IVW {

namespace {

// Tone-numbered syllables indexed by number2alpha: entries 0 to 9 are the digits themselves, and
// 10 to 13 are the place words for tens, hundreds, thousands and ten thousands. The order matters,
// because both groups are reached by arithmetic on the index.
const char* const kShuZiHanZi[14] = {"ling2", "yi1", "er4",  "san1", "si4",  "wu3",   "liu4",
                                     "qi1",   "ba1", "jiu3", "shi2", "bai3", "qian1", "wan4"};
// Products of pronunciation counts are only ever compared with small budgets.
const long long kCountCap = 1LL << 40;
// load_res refuses a UTF-8 label of this many bytes or more, which leaves copy_label to shorten
// only the per-reading texts.
const int kLabelLimit = 190;

// The length is bounded by the field size, so a type name that fills its array without a
// terminator is still read within it.
std::string type_name(const WREC_RES_SET& key) {
    return std::string(key.szResType_, strnlen(key.szResType_, WREC_RES_TYPE_SIZE));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void copy_label(char* slot, const std::string& text) {
    // A label holds 191 bytes and its terminator; a longer reading is cut.
    size_t n = std::min(text.size(), static_cast<size_t>(kKeywordLabelSize - 1));
    memcpy(slot, text.data(), n);
    slot[n] = '\0';
}

std::vector<std::string> split(const std::string& text, const char* delimiters) {
    std::vector<std::string> out;
    spIvw::split_full_str(text, out, delimiters, -1);
    return out;
}

}  // namespace

// Walks the text by lead byte and checks that the right number of continuation bytes follows. This
// is a test of shape alone: code point values are not examined. Empty text and plain ASCII pass,
// so load_res takes both as UTF-8.
bool content_is_utf8(const std::string& text) {
    const size_t n = strnlen(text.c_str(), text.size());
    for (size_t i = 0; i < n;) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        size_t k;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Bytes 0x80 to 0xBF can only continue a character, so one in lead position rules UTF-8
        // out.
        if (c < 0xC0) return false;
        // The lead byte fixes the length k. For E4 BD A0 the lead E4 is above DF and not above EF,
        // so k is 3 and two continuation bytes must follow.
        if (c <= 0xDF)
            k = 2;
        else if (c <= 0xEF)
            k = 3;
        else if (c <= 0xF7)
            k = 4;
        else if (c == 0xFC || c == 0xFD)
            k = 6;
        else
            k = 5;
        // A character cut off by the end of the text fails here, before the loop below would index
        // past it.
        if (n - i < k) return false;
        for (size_t j = 1; j < k; ++j) {
            const uint8_t d = static_cast<uint8_t>(text[i + j]);
            if (d < 0x80 || d > 0xBF) return false;
        }
        i += k;
    }
    return true;
}

// Accepts ASCII bytes and two-byte pairs with a lead of 0x81 to 0xFE and a trail of 0x40 to 0xFE.
// Like the UTF-8 test it looks at ranges alone, so a pair with no assigned character still passes.
bool content_is_gbk(const std::string& text) {
    const size_t n = strnlen(text.c_str(), text.size());
    for (size_t i = 0; i < n;) {
        const uint8_t c = static_cast<uint8_t>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c == 0x80 || c == 0xFF || i + 1 >= n) return false;
        const uint8_t d = static_cast<uint8_t>(text[i + 1]);
        if (d < 0x40 || d == 0xFF) return false;
        i += 2;
    }
    return true;
}

// Gives a typed view of one grammar part, or null when no grammar is set, the slot is empty or the
// part has another type. Callers have to test the result: chineseword_split and alpha2state carry
// on without the part, while the other stages return an error.
template <class T>
const T* ResLoader_IvwContent::slot(int s) const {
    // A container that repeated a type has an empty slot: the compile fails instead of reading it.
    return pGramRes_ == nullptr ? nullptr : dynamic_cast<const T*>(pGramRes_->slots[s]);
}

// ---- loader --------------------------------------------------------------------------------------

int ResLoader_IvwContent::load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key,
                                   const Res** deps, int count, int offset) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "load link should not be NULL. szResType_=" << type_name(key) << ", nResID_=" << key.nResID_
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    // A null pointer is passed on as null instead of having the offset added, since compile_into
    // recognises missing data by that value.
    return compile_into(link, data == nullptr ? nullptr : data + offset, length, key, deps, count);
}

// Compiles another keyword into a link that already holds a net. load_res appends to the net it is
// given, so the earlier keywords stay. The key comes from the link itself, as the caller passes
// none.
int ResLoader_IvwContent::update(Res* res, const char* data, unsigned length, Res** deps, int count) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr || link->res_data == nullptr) {
        // The key is zeroed first so that the message can still be built when res is null.
        WREC_RES_SET key;
        memset(&key, 0, sizeof(key));
        if (res != nullptr) key = res->get_res_set();
        IVW_LOG(ERROR) << "load link should not be NULL. szResType_=" << type_name(key) << ", nResID_=" << key.nResID_
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    return compile_into(link, data, length, link->get_res_set(), deps, count);
}

// Common end of load_imp and update. It checks the text and the single grammar dependency, then
// lets load_res build a new net. On failure link->res_data is left as it was, and load_res has not
// deleted the old net either, so the link still holds its previous keywords.
int ResLoader_IvwContent::compile_into(GeneralResourceLink* link, const char* data, unsigned length,
                                       const WREC_RES_SET& key, const Res* const* deps, int count) {
    if (data == nullptr || length < 1 || length > static_cast<unsigned>(kContentMaxLength)) {
        IVW_LOG(ERROR) << "RES len must longer than 0 and less equal than " << kContentMaxLength
                       << ". szResType_=" << type_name(key) << ", nResID_=" << key.nResID_
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    if (count != 1 || deps == nullptr) {
        IVW_LOG(ERROR) << "Dependency RES is NULL. szResType_=" << type_name(key) << ", nResID_=" << key.nResID_
                       << " ERROR: ret = " << RES_MGR_ERROR_NULL_HANDLE;
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    // The dependency's structure is read as a grammar container: anything else is no dependency.
    const GeneralResourceLink* dep = dynamic_cast<const GeneralResourceLink*>(deps[0]);
    // The type name has to be checked before res_data is used, because the static_cast below
    // cannot tell a grammar container from another resource's data.
    if (dep == nullptr || type_name(dep->get_res_set()) != "IVW_GRAM" || dep->res_data == nullptr) {
        IVW_LOG(ERROR) << "Dependency RES must NOT NULL. szResType_=" << type_name(key) << ", nResID_=" << key.nResID_
                       << " ERROR: ret = " << RES_MGR_ERROR_NULL_HANDLE;
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    // The pointer is borrowed from the dependency and is what slot() reads in every later stage,
    // so it must be set before load_res runs.
    pGramRes_ = static_cast<const GramMemResIvw*>(dep->res_data);
    KeywordNet* net = load_res(static_cast<KeywordNet*>(link->res_data), data, length);
    if (net == nullptr) return RES_MGR_ERROR_INVALID_LENGTH;
    // load_res has already deleted the old net by the time it succeeds, so the link must take the
    // new pointer here or it would keep a dangling one.
    link->res_data = net;
    return 0;
}

// Parses one content text, compiles its keyword and returns a new net holding the old entries
// followed by the new ones. The first field is the keyword and the later ones are name:value
// options, as in "ni3 hao3;nCM:1500;ID:7". Null means failure, with the old net untouched;
// compile_into turns it into an error code.
KeywordNet* ResLoader_IvwContent::load_res(KeywordNet* old, const char* text, unsigned length) {
    PerfLogRpt trace("load_res");
    std::string raw(text, length);
    // Cuts the buffer at its first zero byte, so a terminator or padding counted in length does
    // not become part of the last field.
    raw.resize(strnlen(raw.c_str(), raw.size()));
    std::string utf8;
    // UTF-8 has to be tried first because its text often passes the GBK test too. The six bytes E4
    // BD A0 E5 A5 BD are two UTF-8 characters, yet they also form three acceptable GBK pairs.
    if (content_is_utf8(raw)) {
        utf8 = raw;
    } else if (content_is_gbk(raw)) {
        utf8 = gbk2utf8(raw.c_str());
    } else {
        IVW_LOG(ERROR) << "Character format is NOT support."
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    std::vector<std::string> fields;
    spIvw::split_full_strutf8(utf8, fields, ";");
    if (fields.empty()) {
        IVW_LOG(ERROR) << "Character format is NOT support."
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    // The fields are split as UTF-8, but the reading stages below walk the keyword in GBK byte
    // pairs, so it is converted back here.
    const std::string keyword = utf8gbk(fields[0].c_str());
    if (keyword.empty()) {
        IVW_LOG(ERROR) << "keyword format is invalid or keyword is NULL."
                       << " ERROR: ret = " << 0;
        return nullptr;
    }
    // Values used when an option is absent. hasId is kept apart from id so that an ID given as -1
    // differs from no ID at all.
    int cm = 1000, id = -1, absorb = 0;
    bool hasId = false;
    std::vector<int> subWords, subThresholds;
    for (size_t f = 1; f < fields.size(); ++f) {
        std::vector<std::string> kv;
        spIvw::split_full_strutf8(fields[f], kv, ":");
        if (kv.empty()) continue;
        const std::string& k = kv[0];
        const bool has = kv.size() > 1;
        // Names match by substring, so extra characters around them do no harm. "nSubCM" does not
        // contain "nCM", so the first branch does not catch it. Fields with an unknown name are
        // ignored, and a repeated nCM, ID or bAbsord overrides the earlier one.
        if (k.find("nCM") != std::string::npos) {
            if (!has) {
                IVW_LOG(WARNING) << "load_res"
                                 << " nCM section format err. use default nCmThreshold";
                continue;
            }
            int v = spIvw::strtoT<short>(kv[1].c_str());
            // The two ends are treated differently: a value below 1 falls back to the default,
            // while one above 3000 is clamped. So 0 gives 1000, 1500 stays and 5000 gives 3000.
            cm = v < 1 ? 1000 : v > 3000 ? 3000 : v;
        } else if (k.find("nSubCM") != std::string::npos) {
            if (!has) {
                IVW_LOG(WARNING) << "load_res"
                                 << " SubCM section format err. skip it";
                continue;
            }
            std::vector<std::string> items;
            spIvw::split_full_strutf8(kv[1], items, ",\xA3\xAC");
            // Each item is a word number and a threshold separated by a space: "0 1200,1 900"
            // gives words {0, 1} and thresholds {1200, 900}. A malformed item is dropped whole,
            // which keeps the two lists the same length. A repeated nSubCM field adds to them.
            for (const std::string& item : items) {
                std::vector<std::string> two = split(item, " ");
                if (two.size() != 2) {
                    IVW_LOG(WARNING) << "Invalid subCM section format. skip it";
                    continue;
                }
                subWords.push_back(spIvw::strtoT<short>(two[0].c_str()));
                subThresholds.push_back(spIvw::strtoT<short>(two[1].c_str()));
            }
        } else if (k.find("ID") != std::string::npos) {
            if (!has) {
                IVW_LOG(WARNING) << "load_res"
                                 << " id section format err. skip it";
                continue;
            }
            id = spIvw::strtoT<short>(kv[1].c_str());
            hasId = true;
        } else if (k.find("bAbsord") != std::string::npos) {
            if (!has) {
                IVW_LOG(WARNING) << "load_res"
                                 << " absorb section format err. skip it";
                continue;
            }
            absorb = spIvw::strtoT<int>(kv[1].c_str()) != 0 ? 1 : 0;
        }
    }

    // tri_phone_to_state_id_seq appends to this member while gene_state_seq runs. It must start
    // empty for its entry k to describe seqs[k], and the exits below clear it again.
    wordBounds_.clear();
    std::vector<StateSeq> seqs;
    std::vector<std::string> readings;
    if (gene_state_seq(keyword, seqs, readings) != 0) {
        IVW_LOG(ERROR) << "load_res"
                       << " load_res fail "
                       << " ERROR: ret = " << 0;
        wordBounds_.clear();
        return nullptr;
    }
    if (seqs.empty()) {
        IVW_LOG(ERROR) << "load_res"
                       << " load_res fail, number of state seq is 0. "
                       << " ERROR: ret = " << 0;
        wordBounds_.clear();
        return nullptr;
    }

    // The label: full-width forms folded, separators dropped, UTF-8.
    std::string norm = keyword;
    // Same lead-byte condition as in gene_state_seq, so the label and the reading are folded under
    // the same circumstances.
    if (static_cast<uint8_t>(norm[0]) >= 0x80 && static_cast<uint8_t>(norm[0]) <= 0xFE && norm.size() > 1) {
        std::string half;
        spIvw::quanjiao_to_banjiao(norm, half);
        norm = half;
    }
    // Removing single bytes from GBK text cannot split a character here: the four separators lie
    // below 0x40, where GBK trail bytes begin.
    norm.erase(
        std::remove_if(norm.begin(), norm.end(), [](char c) { return c == '/' || c == '.' || c == ',' || c == '?'; }),
        norm.end());
    const std::string label = gbk2utf8(norm.c_str());
    // The limit counts UTF-8 bytes, not characters. With three bytes for a common Chinese
    // character, 63 of them make 189 bytes and pass, while 64 make 192 and fail. The check comes
    // before any allocation, so there is nothing to free.
    if (label.size() >= static_cast<size_t>(kLabelLimit)) {
        IVW_LOG(ERROR) << "load_res"
                       << " word is too long "
                       << " ERROR: ret = " << 0;
        wordBounds_.clear();
        return nullptr;
    }

    const bool perReading = CFG_RES::get_inst().wres_param_normal_alphabetic;
    const int S = static_cast<int>(seqs.size());
    // A and L are the positions where this keyword's arcs and labels begin. Label 0 is reserved
    // for "-", so L is 1 for a new net. With one label per keyword, a first keyword with two
    // sequences gives 2 arcs and 2 labels; a second with three sequences starts at A = 2 and L = 2
    // and gives 5 arcs and 3 labels.
    const int A = old != nullptr ? old->arc_count : 0;
    const int L = old != nullptr ? old->label_count : 1;
    KeywordNet* net = new KeywordNet();
    net->arc_count = A + S;
    net->label_count = perReading ? L + S : L + 1;
    net->arcs = new KeyWord_Arc[static_cast<size_t>(net->arc_count)];
    net->labels = new char[static_cast<size_t>(net->label_count)][kKeywordLabelSize]();
    // Every arc is blanked first, because the loop below fills just the used part of its arrays
    // and skips the word starts when none were recorded.
    for (int i = 0; i < net->arc_count; ++i) blank_keyword_arc(net->arcs[i]);
    copy_label(net->labels[0], "-");
    // Starts at 1 because label 0 has just been written. Old labels keep their positions, so the
    // label_index in the copied arcs stays valid.
    for (int i = 1; i < L && old != nullptr; ++i) memcpy(net->labels[i], old->labels[i], kKeywordLabelSize);
    if (perReading) {
        // readings[k] is the text that produced seqs[k]. The list stays empty when Chinese input
        // is switched off, and then each new label falls back to the whole keyword.
        for (int k = 0; k < S; ++k)
            copy_label(net->labels[L + k],
                       k < static_cast<int>(readings.size()) ? readings[static_cast<size_t>(k)] : label);
    } else {
        copy_label(net->labels[L], label);
    }
    for (int i = 0; i < A; ++i) net->arcs[i] = old->arcs[i];
    for (int k = 0; k < S; ++k) {
        KeyWord_Arc& arc = net->arcs[A + k];
        const StateSeq& seq = seqs[static_cast<size_t>(k)];
        // The copy is bounded because tri_phone_to_state_id_seq drops any sequence longer than
        // kKeywordMaxStates.
        std::copy(seq.begin(), seq.end(), arc.states);
        arc.state_count = static_cast<int16_t>(seq.size());
        // The label written for this entry (the next position after the old labels).
        arc.label_index = static_cast<int16_t>(perReading ? L + k : L);
        arc.cm_threshold = static_cast<int16_t>(cm);
        arc.absorb = static_cast<uint8_t>(absorb);
        arc.pass2_margin = 0;
        // Without an ID the keyword gets the number of arcs that existed before it. A does not
        // change inside the loop, so all sequences of one keyword share the same id.
        arc.keyword_id = static_cast<int16_t>(hasId ? id : A);
        if (static_cast<size_t>(k) < wordBounds_.size()) {
            const std::vector<int>& b = wordBounds_[static_cast<size_t>(k)];
            const size_t w = std::min(b.size(), static_cast<size_t>(kKeywordMaxWords));
            // Starts were counted in phones from the end of the leading silence and are scaled by
            // 3 here: starts 0 and 2 are stored as 0 and 6.
            for (size_t j = 0; j < w; ++j) arc.word_starts[j] = static_cast<int16_t>(b[j] * 3);
            arc.word_count = static_cast<int16_t>(w);
        }
        // The same word checks go into each new arc, cut to the array size; pairs beyond it are
        // ignored.
        const size_t checks = std::min({subWords.size(), subThresholds.size(), static_cast<size_t>(kKeywordMaxWords)});
        for (size_t j = 0; j < checks; ++j)
            arc.word_checks[j] = {static_cast<int16_t>(subWords[j]), static_cast<int16_t>(subThresholds[j])};
        arc.word_check_count = static_cast<int16_t>(checks);
    }
    // Deleted last, since its labels and arcs were copied above and the failure returns must leave
    // it intact.
    delete old;
    wordBounds_.clear();
    return net;
}

// ---- reading -------------------------------------------------------------------------------------

int ResLoader_IvwContent::gene_state_seq(const std::string& gbk, std::vector<StateSeq>& seqs,
                                         std::vector<std::string>& readings) {
    PerfLogRpt trace("gene_state_seq");
    // Turns the GBK keyword into state sequences: the text is cleaned, split into words, expanded
    // into alternative readings and passed to alpha2state. With Chinese input on, readings ends up
    // parallel to seqs.
    std::string text(gbk.c_str());
    if (text.size() > 1 && static_cast<uint8_t>(text[0]) >= 0x80 && static_cast<uint8_t>(text[0]) <= 0xFE) {
        std::string half;
        spIvw::quanjiao_to_banjiao(text, half);
        text = half;
    }
    bool number = false;
    // Looks for a run of two to five digits, which can be read as a number as well as digit by
    // digit. "7" and "123456" leave the flag alone; "123" sets it. Five is the longest run the
    // place words in kShuZiHanZi can cover.
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (j < text.size() && is_digit(text[j])) ++j;
        if (j - i >= 2 && j - i <= 5) number = true;
        i = j == i ? i + 1 : j;
    }
    std::string alpha;
    {
        PerfLogRpt pre("preprocess");
        // Reduces the text to lower-case letters, digits, spaces and two-byte characters with a
        // lead of 0xAA or above. Everything else is dropped, so "Hi, Bob!" becomes "hi bob".
        for (size_t i = 0; i < text.size(); ++i) {
            const uint8_t c = static_cast<uint8_t>(text[i]);
            if (c >= 'A' && c <= 'Z') {
                alpha += static_cast<char>(c - 'A' + 'a');
            } else if ((c >= 'a' && c <= 'z') || is_digit(static_cast<char>(c)) || c == ' ') {
                alpha += static_cast<char>(c);
            } else if (c >= 0xAA && c <= 0xFE) {
                // Both bytes are copied together and the trail byte is skipped. Looked at alone, a
                // trail such as 0x41 would be taken for the letter A and changed to lower case. A
                // lead byte with nothing after it is dropped.
                if (i + 1 < text.size()) alpha.append(text, i, 2);
                ++i;
            } else if (c >= 0x80 && c <= 0xA9) {
                ++i;  // GBK symbols and full-width punctuation go with their second byte
            }
        }
    }
    // Reached when the keyword held nothing but dropped characters, for instance punctuation
    // alone.
    if (alpha.empty()) {
        IVW_LOG(ERROR) << "gene_state_seq"
                       << " | preprocess err."
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    std::vector<std::string> alphas;
    std::vector<int> counts;
    int n = 1;
    // With Chinese input off the cleaned text is the single alternative and goes to alpha2state
    // without word splitting.
    if (!CFG_RES::get_inst().wres_param_input_chinese) {
        alphas.push_back(alpha);
        if (alpha2state(alphas, n, number, seqs, counts) != 0) {
            IVW_LOG(ERROR) << "gene_state_seq"
                           << " | alpha2state err."
                           << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
            return RES_MGR_ERROR_INVALID_LENGTH;
        }
        return 0;
    }
    std::string splitText;
    if (chinese_split(alpha, splitText) != 0) {
        IVW_LOG(ERROR) << "gene_state_seq"
                       << " | chinese_split err."
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    if (chinese2alpha(splitText, n, alphas) != 0) {
        IVW_LOG(ERROR) << "gene_state_seq"
                       << " | chinese2pinyin err."
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    if (alpha2state(alphas, n, number, seqs, counts) != 0) {
        IVW_LOG(ERROR) << "gene_state_seq"
                       << " | alpha2state err."
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    // counts[i] says how many sequences came from alternative i, so its text is repeated that
    // often. Counts {2, 1} give the first text twice and the second once.
    for (size_t i = 0; i < counts.size() && i < alphas.size(); ++i)
        for (int k = 0; k < counts[i]; ++k) readings.push_back(alphas[i]);
    return 0;
}

// Cuts the text into runs of two-byte characters and runs of ASCII, and writes them with '/' after
// each. An ASCII run is copied as it stands, spaces included; chineseword_split divides the others
// into words.
int ResLoader_IvwContent::chinese_split(const std::string& alpha, std::string& out) {
    PerfLogRpt trace("chinese_split");
    if (alpha.empty()) {
        IVW_LOG(ERROR) << "Word is null"
                       << " ERROR: ret = " << 60017;
        return 60017;
    }
    int status = 0;
    for (size_t i = 0; i < alpha.size();) {
        size_t j = i;
        // Steps of two look at lead bytes alone. Testing each byte would end the run too early, as
        // a GBK trail byte can be below 0x80.
        if (static_cast<uint8_t>(alpha[i]) >= 0x80) {
            while (j < alpha.size() && static_cast<uint8_t>(alpha[j]) >= 0x80) j += 2;
            // The step of two may pass the end if the last character lacks its second byte.
            j = std::min(j, alpha.size());
            status = chineseword_split(alpha.substr(i, j - i), out);
        } else {
            while (j < alpha.size() && static_cast<uint8_t>(alpha[j]) < 0x80) ++j;
            out.append(alpha, i, j - i);
            out += '/';
        }
        i = j;
    }
    return status;
}

// Splits a run of Chinese characters twice, by forward and by backward maximum matching, and
// appends whichever result select_best chooses.
int ResLoader_IvwContent::chineseword_split(const std::string& run, std::string& out) {
    PerfLogRpt trace("chineseword_split");
    const GramDictLoader* words = slot<GramDictLoader>(GRAM_WORD_SYMS);
    FBSpliterResParser none;
    // Without a word list the splitter works on an empty parser instead of a null pointer.
    FBSpliter sp(words != nullptr ? &words->parser() : &none);
    char buf[1024];
    // The two results share one buffer, forward in the first 512 bytes and backward in the second,
    // so each call is given half as its limit.
    const int half = 512;
    const int nf = sp.ForMaxSplit(run.c_str(), buf, half);
    if (nf >= half || static_cast<size_t>(nf) >= 2 * run.size()) {
        IVW_LOG(ERROR) << "Split sentence fail."
                       << " ERROR: ret = " << 60017;
        return 60017;
    }
    const int nb = sp.BacMaxSplit(run.c_str(), buf + half, half);
    std::string best;
    sp.select_best(buf, buf + nf, buf + half + nb, buf + half, best);
    out += best;
    out += '/';
    return 0;
}

// Looks up the readings of each word and writes out the combinations as texts of space-separated
// readings. A word that is not in the list is kept as it is, to be spelled later. n returns the
// number of texts, which alpha2state uses to share out its budget.
int ResLoader_IvwContent::chinese2alpha(const std::string& splitText, int& n, std::vector<std::string>& alphas) {
    PerfLogRpt trace("chinese2alpha");
    const GramDictLoader* words = slot<GramDictLoader>(GRAM_WORD_SYMS);
    const GramAlphaLoader* readings = slot<GramAlphaLoader>(GRAM_ALPHA_SYMS);
    if (words == nullptr || readings == nullptr) return RES_MGR_ERROR_INVALID_LENGTH;
    struct Word {
        std::string text;
        const int* lines;
        int count;  // 0: a foreign word
    };
    std::vector<Word> list;
    long long N = 1;
    for (const std::string& w : split(splitText, "/")) {
        Word word{w, nullptr, 0};
        if (words->find(w.data(), static_cast<int>(w.size()), word.lines, word.count))
            N = std::min(N * word.count, kCountCap);
        else
            word.count = 0;
        list.push_back(word);
    }
    // Only the first m combinations are built. As the last word varies fastest, a cut loses
    // alternatives of the earlier words first.
    const int m = static_cast<int>(std::min<long long>(N, kContentMaxAlternatives));
    for (int p = 0; p < m; ++p) {
        // The first word varies slowest: read p as a number whose last digit is the last word's.
        std::vector<int> pick(list.size(), 0);
        long long q = p;
        // For two words with 2 and 3 readings and p = 4, the last word picks 4 % 3 = 1 and q
        // becomes 1, then the first picks 1 % 2 = 1. Foreign words are skipped, which also avoids
        // dividing by their count of 0.
        for (size_t i = list.size(); i-- > 0;) {
            if (list[i].count == 0) continue;
            pick[i] = static_cast<int>(q % list[i].count);
            q /= list[i].count;
        }
        std::string text;
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i].count == 0) {
                text += list[i].text;
            } else {
                const int line = list[i].lines[pick[i]];
                // The line number comes from the word list but indexes the readings list, so the
                // two parts have to agree and the range is checked before the access.
                if (line < 0 || line >= readings->get_count()) {
                    IVW_LOG(ERROR) << "chinese2alpha"
                                   << " | no reading at line " << line << " of alpha.syms"
                                   << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
                    return RES_MGR_ERROR_INVALID_LENGTH;
                }
                text += readings->lines[static_cast<size_t>(line)];
            }
            text += ' ';
        }
        alphas.push_back(text);
    }
    n = m;
    return 0;
}

// Copies text to out and replaces its digits with syllables. In mode 1 a run of two to five digits
// is read with place words: "123" becomes yi1 bai3 er4 shi2 san1. In mode 0, or for other run
// lengths, the same digits become yi1 er4 san1.
void ResLoader_IvwContent::number2alpha(const char* text, int length, int mode, std::string& out) {
    auto digit = [&out](char c) {
        out += ' ';
        out += kShuZiHanZi[c - '0'];
        out += ' ';
    };
    for (int i = 0; i < length;) {
        if (!is_digit(text[i])) {
            out += text[i++];
            continue;
        }
        int j = i;
        while (j < length && is_digit(text[j])) ++j;
        const int run = j - i;
        if (mode == 1 && run >= 2 && run <= 5) {
            for (int k = 0; k < run - 1; ++k) {
                out += ' ';
                out += kShuZiHanZi[text[i + k] - '0'];
                out += ' ';
                // The index falls by one with each digit down to 10, the word for tens. A
                // five-digit run starts at 10 + 3 = 13, the last entry, so a longer run would read
                // past the table.
                out += kShuZiHanZi[10 + (run - 2 - k)];
            }
            // A final zero is not spoken, so "20" gives er4 shi2.
            if (text[j - 1] != '0') digit(text[j - 1]);
        } else {
            for (int k = i; k < j; ++k) digit(text[k]);
        }
        i = j;
    }
}

// ---- sequences -----------------------------------------------------------------------------------

int ResLoader_IvwContent::alpha2state(std::vector<std::string>& alphas, int& n, bool number,
                                      std::vector<StateSeq>& seqs, std::vector<int>& counts) {
    PerfLogRpt trace("alpha2state");
    // With a number in the keyword each alternative is compiled in two readings, so the count is
    // doubled and the budget for each text in allword_to_phone_seq shrinks to match.
    if (number) n *= 2;
    const GramDictLoader* pingy = slot<GramDictLoader>(GRAM_PINGY_SYMS);
    int total = 0;
    for (size_t x = 0; x < alphas.size(); ++x) {
        std::string r1, r2;
        for (const std::string& tok : split(alphas[x], " ")) {
            const int* lines = nullptr;
            int c = 0;
            // Known syllables must be kept untouched because they carry a tone digit: passed
            // through number2alpha, the 1 in "yi1" would be spelled out as another syllable.
            if (pingy != nullptr && pingy->find(tok.data(), static_cast<int>(tok.size()), lines, c)) {
                r1 += tok;
                r2 += tok;
            } else {
                number2alpha(tok.data(), static_cast<int>(tok.size()), number ? 1 : 0, r1);
                number2alpha(tok.data(), static_cast<int>(tok.size()), 0, r2);
            }
            r1 += ' ';
            r2 += ' ';
        }
        const size_t before = seqs.size();
        int built = 0, built2 = 0;
        // r1 holds the place-value reading and r2 the digit-by-digit one. r2 is compiled just when
        // the flag is set; otherwise the two texts are equal. One failing text fails the whole
        // keyword.
        if (gene_state(r1, n, seqs, built) != 0 || (number && gene_state(r2, n, seqs, built2) != 0)) {
            IVW_LOG(ERROR) << "alpha2state"
                           << " | gene_state err."
                           << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
            return RES_MGR_ERROR_INVALID_LENGTH;
        }
        // Sequences kept for this alternative, so that its reading text goes with each of them.
        counts.push_back(static_cast<int>(seqs.size() - before));
        total += built + built2;
        // Stops once enough phone sequences were built. alphas is cut to the alternatives handled
        // so far, which keeps it the same length as counts.
        if (total >= kContentMaxAlternatives) {
            n = total;
            alphas.resize(x + 1);
            return 0;
        }
    }
    return 0;
}

int ResLoader_IvwContent::gene_state(const std::string& alpha, int n, std::vector<StateSeq>& seqs, int& built) {
    PerfLogRpt trace("gene_state");
    // Takes one reading text through phones, physical tri-phones and states, appending the results
    // to seqs. built reports the phone sequences made, which can exceed the sequences kept, since
    // later steps may drop some.
    built = 0;
    std::vector<std::vector<int>> phones, bounds;
    int count = 0;
    if (int r = allword_to_phone_seq(alpha, n, phones, bounds, count)) {
        IVW_LOG(ERROR) << "allword_to_phone_seq fail."
                       << " ERROR: ret = " << r;
        return r;
    }
    if (count == 0) {
        IVW_LOG(ERROR) << "Convert words to phone SEQ fail."
                       << " ERROR: ret = " << RES_MGR_ERROR_CHECK;
        return RES_MGR_ERROR_CHECK;
    }
    std::vector<std::vector<int>> phys(phones.size());
    {
        PerfLogRpt tri("phone_seq_to_tri_phone");
        const GramListLoader* phoneList = slot<GramListLoader>(GRAM_PHONE_SYMS);
        const GramMappingLoader<short>* log2phy = slot<GramMappingLoader<short>>(GRAM_LOG2PHY);
        if (phoneList == nullptr || log2phy == nullptr) {
            IVW_LOG(ERROR) << "phone_seq_to_tri_phone"
                           << " | grammar has no phone list or log2phy"
                           << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
            return RES_MGR_ERROR_INVALID_LENGTH;
        }
        const long long P = phoneList->get_count();
        for (size_t s = 0; s < phones.size(); ++s) {
            const std::vector<int>& p = phones[s];
            // Slides a window of three over the phones, so a sequence of five gives three
            // tri-phones. The first and last phones, taken from the silence at each end, serve as
            // context only.
            for (size_t i = 0; i + 2 < p.size(); ++i) {
                // Row number of the phone triple in log2phy. With P = 10 and phones 1, 2, 3 it is
                // 9 * (8 * 1 + 2) + 3 = 93. The sum is done in 64 bits so that the range can be
                // checked before the cast to int.
                const long long t = (P - 1) * ((P - 2) * p[i] + p[i + 1]) + p[i + 2];
                const short* row = nullptr;
                int len = 0;
                if (t < 0 || t > 0x7FFFFFFF || !log2phy->row(static_cast<int>(t), row, len)) {
                    IVW_LOG(ERROR) << "phone_seq_to_tri_phone"
                                   << " | tri-phone " << t << " is not a row of log2phy"
                                   << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
                    return RES_MGR_ERROR_INVALID_LENGTH;
                }
                // Going through uint16_t keeps ids above 32767 positive, as a stored -1 would
                // otherwise be used as row -1 instead of 65535.
                for (int k = 0; k < len; ++k) phys[s].push_back(static_cast<uint16_t>(row[k]));
            }
        }
    }
    if (int r = tri_phone_to_state_id_seq(phys, n, bounds, seqs)) {
        IVW_LOG(ERROR) << "Convert physics tri-phone SEQ to state id SEQ fail."
                       << " ERROR: ret = " << r;
        return r;
    }
    // seqs also holds the results of earlier texts, so this fails only while nothing at all has
    // been kept for the keyword.
    if (seqs.empty()) {
        IVW_LOG(ERROR) << "Valid state seq number."
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    built = count;
    return 0;
}

int ResLoader_IvwContent::allword_to_phone_seq(const std::string& alpha, int n, std::vector<std::vector<int>>& phones,
                                               std::vector<std::vector<int>>& bounds, int& count) {
    // Builds the phone sequences for one text, each with the rows of "sil" before and after it.
    // Tokens in the syllable list can have several pronunciations, which are combined; the others
    // get a single spelling from the g2p model. bounds receives the word starts of each sequence.
    PerfLogRpt trace("allword_to_phone_seq");
    count = 0;
    const GramDictLoader* pingy = slot<GramDictLoader>(GRAM_PINGY_SYMS);
    const int* silLines = nullptr;
    int silCount = 0;
    if (pingy == nullptr || !pingy->find("sil", 3, silLines, silCount)) {
        IVW_LOG(ERROR) << "\"sil\" is NOT found in phone list."
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    const GramListLoader* phoneList = slot<GramListLoader>(GRAM_PHONE_SYMS);
    const GramMappingLoader<char>* phoneSeq = slot<GramMappingLoader<char>>(GRAM_PHONE_SEQ);
    const GramG2pLoader* g2p = slot<GramG2pLoader>(GRAM_G2P_MODEL);
    if (phoneList == nullptr || phoneSeq == nullptr || g2p == nullptr) {
        IVW_LOG(ERROR) << "allword_to_phone_seq"
                       << " | grammar lacks a phone list, phone.seq or g2pmodel"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    const int P = phoneList->get_count();
    // Every phone id must name a phone: the tri-phone index is computed from them.
    auto append_row = [&](int line, std::vector<int>& seq) {
        const char* row = nullptr;
        int len = 0;
        if (!phoneSeq->row(line, row, len)) return false;
        for (int k = 0; k < len; ++k) {
            // Phone ids are stored as bytes. Without the cast, ids above 127 would turn negative
            // where char is signed.
            const int p = static_cast<uint8_t>(row[k]);
            if (p >= P) return false;
            seq.push_back(p);
        }
        return true;
    };
    struct Token {
        const int* lines;
        int count;  // 0: foreign, spelled by the model
        std::vector<int> phones;
    };
    std::vector<Token> tokens;
    long long K = 1;
    for (const std::string& tok : split(alpha, " ")) {
        Token t{nullptr, 0, {}};
        if (pingy->find(tok.data(), static_cast<int>(tok.size()), t.lines, t.count)) {
            K = std::min(K * t.count, kCountCap);
        } else {
            // The count marks the token as foreign in the loops below, so it is reset whatever the
            // failed lookup left in it.
            t.count = 0;
            std::vector<std::string> texts;
            Fst_g2p conv;
            if (conv.get_oneword_phonelist(tok, texts, g2p->model) != 0) {
                IVW_LOG(ERROR) << "word to fsa err"
                               << " ERROR: ret = " << -1;
                return -1;
            }
            for (const std::string& s : texts) {
                char* end = nullptr;
                const long v = strtol(s.c_str(), &end, 10);
                // The model returns phone ids as decimal text. An empty string, trailing
                // characters or an id outside the phone list is refused here, before it can enter
                // the tri-phone index.
                if (s.empty() || *end != '\0' || v < 0 || v >= P || v > 255) {
                    IVW_LOG(ERROR) << "allword_to_phone_seq"
                                   << " | phone " << s << " of " << tok << " is not in the phone list"
                                   << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
                    return RES_MGR_ERROR_INVALID_LENGTH;
                }
                t.phones.push_back(static_cast<int>(v));
            }
        }
        tokens.push_back(std::move(t));
    }
    // Shares the limit between the n texts, rounding down but allowing at least one each. If the
    // limit were 8, n = 2 would give 4 sequences per text and n = 8 or more would give 1. The max
    // guards against dividing by zero.
    const int b = n < kContentMaxAlternatives ? kContentMaxAlternatives / std::max(n, 1) : 1;
    const int m = static_cast<int>(std::min<long long>(K, b));
    for (int i = 0; i < m; ++i) {
        std::vector<int> pick(tokens.size(), 0);
        long long q = i;
        // Counts as in chinese2alpha: the last token's pronunciation changes fastest, and foreign
        // tokens take no part.
        for (size_t k = tokens.size(); k-- > 0;) {
            if (tokens[k].count == 0) continue;
            pick[k] = static_cast<int>(q % tokens[k].count);
            q /= tokens[k].count;
        }
        std::vector<int> seq, starts;
        bool ok = true;
        for (int s = 0; s < silCount && ok; ++s) ok = append_row(silLines[s], seq);
        // Length of the leading silence, subtracted below so that the first spoken phone is
        // position 0.
        const size_t lead = seq.size();
        for (size_t k = 0; k < tokens.size() && ok; ++k) {
            // A foreign token adds its phones but no word start. Known tokens after it still get
            // the right position, because starts are taken from the length of seq.
            if (tokens[k].count == 0) {
                seq.insert(seq.end(), tokens[k].phones.begin(), tokens[k].phones.end());
                continue;
            }
            starts.push_back(static_cast<int>(seq.size() - lead));
            ok = append_row(tokens[k].lines[pick[k]], seq);
        }
        for (int s = 0; s < silCount && ok; ++s) ok = append_row(silLines[s], seq);
        if (!ok) {
            IVW_LOG(ERROR) << "allword_to_phone_seq"
                           << " | a pronunciation is not a row of phone.seq or names no phone"
                           << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
            return RES_MGR_ERROR_INVALID_LENGTH;
        }
        // Both lists grow together, so bounds[s] always belongs to phones[s].
        phones.push_back(std::move(seq));
        bounds.push_back(std::move(starts));
    }
    count = m;
    return 0;
}

int ResLoader_IvwContent::tri_phone_to_state_id_seq(const std::vector<std::vector<int>>& phys, int n,
                                                    std::vector<std::vector<int>>& bounds,
                                                    std::vector<StateSeq>& seqs) {
    PerfLogRpt trace("tri_phone_to_state_id_seq");
    const GramMappingLoader<short>* phy2state = slot<GramMappingLoader<short>>(GRAM_PHY2STATE);
    if (phy2state == nullptr) return RES_MGR_ERROR_INVALID_LENGTH;
    // Limit on the sequences kept per call: 8 when the keyword has a single text, 4 when several
    // texts share the net. Sequences that are skipped for their length do not count.
    const int limit = n < 2 ? 8 : 4;
    int added = 0;
    for (size_t s = 0; s < phys.size() && added < limit; ++s) {
        StateSeq states;
        for (int x : phys[s]) {
            const short* row = nullptr;
            int len = 0;
            if (!phy2state->row(x, row, len)) return RES_MGR_ERROR_INVALID_LENGTH;
            states.insert(states.end(), row, row + len);
        }
        // Skipping happens before both pushes below, so seqs and wordBounds_ stay in step. The
        // word starts then still match their arc when load_res pairs them by index.
        if (states.size() > static_cast<size_t>(kKeywordMaxStates)) {
            IVW_LOG(WARNING) << "Current state id count is out of bound.";
            continue;
        }
        seqs.push_back(std::move(states));
        // The starts travel with the sequences kept, so entry k gets the starts of its own sequence.
        wordBounds_.push_back(s < bounds.size() ? bounds[s] : std::vector<int>());
        ++added;
    }
    return 0;
}

}  // namespace IVW
