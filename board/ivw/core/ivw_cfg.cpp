/* The parameter tables of the engine's settings objects. */
#include "ivw_cfg.h"

// The trailing comma lets an expanded key list stand directly before the first special name in
// each table.
#define IVW_CFG_NAME(type, key, value) #key,

// The normal group fills slots 0 to 79 and the 21 special names follow from slot 80, which makes
// 101. A key added to a list shifts every later slot and needs a new array size and a new count in
// the assertion below.
const char* const ivw_param_str[101] = {
    IVW_CFG_NORMAL_KEYS(IVW_CFG_NAME) "wivw_param_special_none",
    "wivw_param_sid",
    "wfea_param_special_none",
    "wfea_param_sid",
    "wmlp_param_special_none",
    "wmlp_param_sid",
    "wmlp_param_special_count",
    "wfea_param_special_count",
    "wvad_param_special_none",
    "wvad_param_sid",
    "wvad_param_special_count",
    "wdec_param_special_none",
    "wdec_param_sid",
    "wdec_param_keyword_score",
    "wdec_param_special_count",
    "wres_param_special_none",
    "wres_param_special_count",
    "wvpr_param_special_none",
    "wvpr_param_sid",
    "wvpr_param_special_count",
    "wivw_param_special_count",
};

// 16 normal keys, the nested wmlp ones among them, and 6 special names.
const char* const fea_param_str[22] = {
    IVW_CFG_FEA_KEYS(IVW_CFG_NAME) "wfea_param_special_none",
    "wfea_param_sid",
    "wmlp_param_special_none",
    "wmlp_param_sid",
    "wmlp_param_special_count",
    "wfea_param_special_count",
};

const char* const mlp_param_str[8] = {
    IVW_CFG_MLP_KEYS(IVW_CFG_NAME) "wmlp_param_special_none",
    "wmlp_param_sid",
    "wmlp_param_special_count",
};

const char* const res_param_str[10] = {
    IVW_CFG_RES_KEYS(IVW_CFG_NAME) "wres_param_special_none",
    "wres_param_special_count",
};

// Every slot of each table is filled: a short list would leave null names behind.
static_assert(0 IVW_CFG_NORMAL_KEYS(IVW_CFG_COUNT) == 80, "normal group of ivw_param_str");
// Each smaller table is checked by itself, since its list can change without the others.
static_assert(0 IVW_CFG_FEA_KEYS(IVW_CFG_COUNT) == 16, "normal group of fea_param_str");
static_assert(0 IVW_CFG_MLP_KEYS(IVW_CFG_COUNT) == 5, "normal group of mlp_param_str");
static_assert(0 IVW_CFG_RES_KEYS(IVW_CFG_COUNT) == 8, "normal group of res_param_str");
