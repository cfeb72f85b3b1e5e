/* CFG_DEC: the keyword decoder's settings (section [dec]) over its key table dec_param_str. One
 * process-wide record (get_inst), written by wIvwDecInitialize under the engine's initialisation
 * lock; each decoder instance keeps its own copy, which all its decoders read. */
#ifndef IVW_CFG_DEC_H
#define IVW_CFG_DEC_H

#include "ivw_cfg.h"

/* Settings of the decoder alone, after those it shares with the engine's table (so they are read
 * from the [dec] section and by wDecSetParameter, not through the engine's own parameters).
 * nMaxStateFrames: the frames a keyword path may stay in one state before it dies; slow speech holds
 * a vowel longer than three states of 20 frames (the default) allow. */
#define IVW_CFG_DEC_OWN_KEYS(X)              \
    X(int, wdec_param_nMaxStateFrames, 20)

#define IVW_CFG_DEC_ALL_KEYS(X) \
    IVW_CFG_DEC_TABLE_KEYS(X)   \
    IVW_CFG_DEC_OWN_KEYS(X)     \
    X(int, wdec_param_normal_count, 0)

extern const char* const dec_param_str[30];

class CFG_DEC : public cfg_template<CFG_DEC> {
public:
    IVW_CFG_DEC_ALL_KEYS(IVW_CFG_FIELD)
    // Not a setting of the [dec] section: the daemon sets it while its loudspeaker plays
    // (WIVW_PARAM_WAIVE_WORD_TESTS), when a keyword's last syllables are what the canceller leaves least of.
    bool bWaiveWordTests = false;

    static const char* const* key_table() { return dec_param_str; }
    static int normal_count() { return 0 IVW_CFG_DEC_ALL_KEYS(IVW_CFG_COUNT); }
    static const char* section_name() { return "dec"; }
    static const char* default_path() { return "./ivw_g.cfg"; }
    template <class Self, class V>
    static void visit(Self& self, V& v) {
        IVW_CFG_DEC_ALL_KEYS(IVW_CFG_VISIT)
    }
};

#endif
