/* CFG_DEC: the keyword decoder's settings (section [dec]) over its key table dec_param_str. One
 * process-wide record (get_inst), written by wIvwDecInitialize under the engine's initialisation
 * lock; each decoder instance keeps its own copy, which all its decoders read. */
#ifndef IVW_CFG_DEC_H
#define IVW_CFG_DEC_H

#include "ivw_cfg.h"

extern const char* const dec_param_str[29];

class CFG_DEC : public cfg_template<CFG_DEC> {
public:
    IVW_CFG_DEC_KEYS(IVW_CFG_FIELD)

    static const char* const* key_table() { return dec_param_str; }
    static int normal_count() { return 0 IVW_CFG_DEC_KEYS(IVW_CFG_COUNT); }
    static const char* section_name() { return "dec"; }
    static const char* default_path() { return "./ivw_g.cfg"; }
    template <class Self, class V>
    static void visit(Self& self, V& v) {
        IVW_CFG_DEC_KEYS(IVW_CFG_VISIT)
    }
};

#endif
