// The VAD's key table; see cfg_vad.h.
#include "cfg_vad.h"

#define IVW_CFG_NAME(type, key, value) #key,

const char* const vad_param_str[11] = {
    IVW_CFG_VAD_KEYS(IVW_CFG_NAME) "wvad_param_special_none",
    "wvad_param_sid",
    "wvad_param_special_count",
};

// VadInst::set_param stores entries 1-6 by index, so adding a key means changing that loop too.
static_assert(0 IVW_CFG_VAD_KEYS(IVW_CFG_COUNT) == 8, "normal group of vad_param_str");
