/* CFG_VPR: the voiceprint settings (section [vpr]), one process-wide record (get_inst) that every
 * voiceprint instance copies, and the parameter-name table vpr_param_str. Reading the file keeps
 * the values of missing keys, so a second file overlays the first. No lock: the engine reads the
 * file under its initialisation mutex; instances only read the record. */
#ifndef IVW_CFG_VPR_H
#define IVW_CFG_VPR_H

#include "ivw_cfg.h"

/* Normal group (indices 0-8), then the special group (9-11). */
extern const char* const vpr_param_str[12];

class CFG_VPR : public cfg_template<CFG_VPR> {
public:
    IVW_CFG_VPR_KEYS(IVW_CFG_FIELD)

    static const char* const* key_table() { return vpr_param_str; }
    static int normal_count() { return 0 IVW_CFG_VPR_KEYS(IVW_CFG_COUNT); }
    static const char* section_name() { return "vpr"; }
    static const char* default_path() { return "./ivw_g.cfg"; }
    template <class Self, class V>
    static void visit(Self& self, V& v) {
        IVW_CFG_VPR_KEYS(IVW_CFG_VISIT)
    }

    /* Writes one numeric setting as NUL-terminated text: the threshold with nine significant
     * digits, switches as 0 or 1, counts in decimal. False (buffer untouched) for a name that is
     * not a numeric setting, a null buffer or one shorter than the text and its NUL. */
    bool get_para_value(const char* name, char* buffer, int length) const;

    /* Stores one numeric setting from text; answers whether the name is a numeric setting. ret is
     * 0 when stored, or WVPR_ERROR_INVALID_PARA_VALUE when the value is missing or is not a text of
     * the setting's type (switches take only "0" and "1"); the old value stays then. */
    bool set_para_value(const char* name, const char* value, int& ret);

    /* Index of name among indices 1-7 of vpr_param_str, or -1 (index 0 is no parameter). */
    static int numeric_index(const char* name);
};

#endif
