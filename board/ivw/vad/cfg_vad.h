/* CFG_VAD: the energy VAD's settings (section [vad]) over its key table vad_param_str. One
 * process-wide record (get_inst), written by wIvwVadInitialize under the engine's initialisation
 * lock; each VAD instance keeps its own copy. */
#ifndef IVW_CFG_VAD_H
#define IVW_CFG_VAD_H

#include "ivw_cfg.h"

extern const char* const vad_param_str[11];

/* The end gap looks back that many frames in a 40-frame history. */
const int VAD_MIN_END_GAP = 1;
const int VAD_MAX_END_GAP = 39;

class CFG_VAD : public cfg_template<CFG_VAD> {
public:
    IVW_CFG_VAD_KEYS(IVW_CFG_FIELD)

    static const char* const* key_table() { return vad_param_str; }
    static int normal_count() { return 0 IVW_CFG_VAD_KEYS(IVW_CFG_COUNT); }
    static const char* section_name() { return "vad"; }
    static const char* default_path() { return "./ivw_g.cfg"; }
    template <class Self, class V>
    static void visit(Self& self, V& v) {
        IVW_CFG_VAD_KEYS(IVW_CFG_VISIT)
    }
};

#endif
