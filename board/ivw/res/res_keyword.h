/* Keyword and filler nets and their loaders.
 *
 * A keyword net is the wake word as the keyword decoder walks it: entries of acoustic state ids
 * with a label, thresholds and word structure. It comes from the keyword text (keyword.irf,
 * "IVW_KEYWORD") or from enrolled speech ("IVW_SPEECH", a ring of five entries that update
 * overwrites oldest first). The filler net ("IVW_FILLER") lists the units that stand for
 * everything that is not a keyword. All texts are stored through the byte substitution of the
 * resource format. Loaders keep no state; the resource manager serialises their calls. */
#ifndef IVW_RES_KEYWORD_H
#define IVW_RES_KEYWORD_H

#include <stdint.h>

#include <string>

#include "res_mgr.h"

namespace IVW {

const int kKeywordMaxStates = 256;
const int kKeywordMaxWords = 86;
const int kKeywordLabelSize = 192;
const int kSpeechSlots = 5;

struct KeyWord_WordCheck {
    int16_t word;
    int16_t threshold;
};

/* One keyword entry, a fixed-size record the decoder walks without further decoding. */
struct KeyWord_Arc {
    int16_t states[kKeywordMaxStates];
    int16_t state_count;
    int16_t label_index;
    int16_t cm_threshold;
    uint8_t absorb;
    int16_t pass2_margin;
    int16_t keyword_id;
    int16_t word_starts[kKeywordMaxWords];
    int16_t word_count;
    KeyWord_WordCheck word_checks[kKeywordMaxWords];
    int16_t word_check_count;
};
static_assert(sizeof(KeyWord_Arc) == 522 * 2, "a keyword entry is 522 16-bit words");

/* Every field cleared and every word check (-1, -32768); states and word starts left as they are. */
void blank_keyword_arc(KeyWord_Arc& arc);

struct Filler_Arc {
    int16_t state_first;
    int16_t state_second;
    int16_t state_count;
    int16_t label_index;
    int16_t penalty;
};

/* The keyword confidence network a keyword container may carry; it belongs to the resource. */
class DecConfidenceNet {
public:
    virtual ~DecConfidenceNet() {}
    /* The threshold of a network that has one, else null. */
    virtual float* thresh() { return nullptr; }
};

template <class Arc, class Label>
class StateArcNet {
public:
    StateArcNet() {}
    virtual ~StateArcNet() {
        delete[] arcs;
        delete[] labels;
    }
    Arc* arcs = nullptr;
    int arc_count = 0;
    Label* labels = nullptr;
    int label_count = 0;
    DecConfidenceNet* confidence = nullptr;

private:
    StateArcNet(const StateArcNet&);
    StateArcNet& operator=(const StateArcNet&);
};

template <class Arc, class Label>
class SpeechStateArcNet : public StateArcNet<Arc, Label> {
public:
    int added = 0; /* entries update has appended; not saved */
};

typedef StateArcNet<KeyWord_Arc, char[kKeywordLabelSize]> KeywordNet;
typedef SpeechStateArcNet<KeyWord_Arc, char[kKeywordLabelSize]> SpeechKeywordNet;
typedef StateArcNet<Filler_Arc, char[8]> FillerNet;

class ResLoader_KeyWord : public ResLoader {
public:
    explicit ResLoader_KeyWord(Res_mgr* m) : ResLoader(m) {}
    int set_parameter(Res* res, const char* name, const char* value) override;
    int get_parameter(const Res* res, const char* name, char* buffer, int length) override;
    int unload(Res* res) override;
    int update(Res* res, const char* data, unsigned length, Res** deps, int count) override;
    int save(Res* res, char* buffer, unsigned length, unsigned& written) override;

    /* CRC-16, polynomial 0x1021, initial 0, no reflection. */
    static uint16_t get_crc_code(const char* data, size_t length);
    /* 1 when the line's check value holds (crcText: the "CRC" value, empty for the old form). */
    static int is_valid_crc(const std::string& line, const std::string& crcText);

protected:
    int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                 int offset) override;
    template <class Net>
    int load_res(Res* res, const char* data, unsigned length, const WREC_RES_SET& key);

public:
    /* A keyword container: the keyword text into res, then its confidence network (res_dec_confidence). */
    int load_keyword_decConfidence_res(Res* res, const char* data, unsigned size, const WREC_RES_SET& key);
    /* One model file (outer header, V3 header, model) into the confidence of res's keyword net;
     * the payload is decoded in place. */
    int load_dnn_decConfidence_res(Res* res, char* model, unsigned size, const WREC_RES_SET& key);
};

class ResLoader_Filler : public ResLoader {
public:
    explicit ResLoader_Filler(Res_mgr* m) : ResLoader(m) {}
    int set_parameter(Res* res, const char* name, const char* value) override;
    int get_parameter(const Res* res, const char* name, char* buffer, int length) override;
    int unload(Res* res) override;
    int update(Res*, const char*, unsigned, Res**, int) override { return 0; }
    int save(Res*, char*, unsigned, unsigned&) override { return 0; }

protected:
    int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                 int offset) override;
    int load_res(Res* res, const char* data, unsigned length, const WREC_RES_SET& key);
};

/* "para res/param/value is NULL." check of the loaders without parameters: 60005 or 0. */
int check_loader_params(const void* res, const void* name, const void* value);

}  // namespace IVW

#endif
