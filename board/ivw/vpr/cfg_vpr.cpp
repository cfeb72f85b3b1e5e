/*
 * Converts the numeric voiceprint settings to and from text by parameter name. Both directions
 * first turn the name into an index of vpr_param_str and then switch on that index to reach the
 * field, so the table order and the case numbers must change together. Names outside the numeric
 * range are turned away before any field or output is touched.
 */
#include "cfg_vpr.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "log/logging.h"
#include "vpr_codes.h"

// The extern declaration in the header gives this const array external linkage; without it the
// array would be private to this file.
const char* const vpr_param_str[12] = {
    "wvpr_param_normal_none",  "wvpr_param_vid_threshold", "wvpr_param_bLogFea",    "wvpr_param_plda",
    "wvpr_param_cmn",          "wvpr_param_nIvectorType",  "wvpr_param_nCalThread", "wvpr_param_nPaddingFrame",
    "wvpr_param_normal_count", "wvpr_param_special_none",  "wvpr_param_sid",        "wvpr_param_special_count"};

namespace {

// Names are looked up among the first eight entries only; the closing sentinel never matches.
const int kLookupCount = 8;

// Switches convert from "0" and "1" only, whatever the ini reader accepts in the file.
bool switch_from_text(const char* text, bool& out) {
    // The comma makes one statement store the switch and return true. Other text, such as "01" or
    // "true", leaves out unset, so callers may read it only after a true result.
    if (strcmp(text, "0") == 0) return out = false, true;
    if (strcmp(text, "1") == 0) return out = true, true;
    return false;
}

}  // namespace

int CFG_VPR::numeric_index(const char* name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < kLookupCount; ++i) {
        if (strcmp(name, vpr_param_str[i]) == 0) return i == 0 ? -1 : i;
    }
    return -1;
}

bool CFG_VPR::get_para_value(const char* name, char* buffer, int length) const {
    const int index = numeric_index(name);
    if (index < 0) {
        IVW_LOG(INFO) << "get_para_value"
                      << " | para not suitable for normal operation, param = " << (name ? name : "");
        return false;
    }
    char text[64];
    switch (index) {
    // Nine significant digits are enough for a float to be read back to the same value; 0.1f
    // prints as 0.100000001.
    case 1: snprintf(text, sizeof(text), "%.*g", 9, static_cast<double>(wvpr_param_vid_threshold)); break;
    case 2: snprintf(text, sizeof(text), "%d", wvpr_param_bLogFea ? 1 : 0); break;
    case 3: snprintf(text, sizeof(text), "%d", wvpr_param_plda ? 1 : 0); break;
    case 4: snprintf(text, sizeof(text), "%d", wvpr_param_cmn ? 1 : 0); break;
    case 5: snprintf(text, sizeof(text), "%d", wvpr_param_nIvectorType); break;
    case 6: snprintf(text, sizeof(text), "%d", wvpr_param_nCalThread); break;
    // Only index 7 arrives here, as numeric_index yields 1 to 7 or -1.
    default: snprintf(text, sizeof(text), "%d", wvpr_param_nPaddingFrame); break;
    }
    // The text is built locally and measured with its NUL before buffer is touched: "1" needs
    // length 2.
    const int need = static_cast<int>(strlen(text)) + 1;
    if (buffer == nullptr || length < need) {
        IVW_LOG(ERROR) << "get_para_value"
                       << " | err, param = " << name << ", need buff = " << need << " ERROR: ret = " << 0;
        return false;
    }
    memcpy(buffer, text, static_cast<size_t>(need));
    return true;
}

bool CFG_VPR::set_para_value(const char* name, const char* value, int& ret) {
    const int index = numeric_index(name);
    if (index < 0) {
        IVW_LOG(INFO) << "set_para_value"
                      << " | para not suitable for normal operation, param = " << (name ? name : "");
        return false;
    }
    // The failure code is set first and cleared only after a successful conversion, so a null
    // value and a bad text both report it. For an unknown name the function has already returned
    // and ret keeps the caller's value.
    ret = WVPR_ERROR_INVALID_PARA_VALUE;
    if (value == nullptr) return true;
    bool ok = false;
    switch (index) {
    case 1: {
        float v;
        if ((ok = spIvw::text_to_float(value, v))) wvpr_param_vid_threshold = v;
        break;
    }
    case 2:
    case 3:
    case 4: {
        bool v;
        if ((ok = switch_from_text(value, v))) {
            bool& field = index == 2 ? wvpr_param_bLogFea : index == 3 ? wvpr_param_plda : wvpr_param_cmn;
            field = v;
        }
        break;
    }
    default: {
        int v;
        if ((ok = spIvw::text_to_int(value, v))) {
            int& field = index == 5   ? wvpr_param_nIvectorType
                         : index == 6 ? wvpr_param_nCalThread
                                      : wvpr_param_nPaddingFrame;
            field = v;
        }
        break;
    }
    }
    if (ok) ret = 0;
    return true;
}
