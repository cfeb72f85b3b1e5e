// The decoder's key table; see cfg_dec.h.
#include "cfg_dec.h"

#define IVW_CFG_NAME(type, key, value) #key,

// The macro expands to 26 names in field order, wdec_param_normal_count last; the four literals
// behind them fill the remaining entries, 26 + 4 = 30.
const char* const dec_param_str[30] = {
    IVW_CFG_DEC_ALL_KEYS(IVW_CFG_NAME) "wdec_param_special_none",
    "wdec_param_sid",
    "wdec_param_keyword_score",
    "wdec_param_special_count",
};

static_assert(0 IVW_CFG_DEC_KEYS(IVW_CFG_COUNT) == 25, "the decoder's keys of the engine's table");
static_assert(0 IVW_CFG_DEC_ALL_KEYS(IVW_CFG_COUNT) == 26, "normal group of dec_param_str");
