/* The voiceprint module's error lines at ERROR, each handing back the code for returning: the
 * refusal "para <label> is NULL. <name>=<code>" whatever the actual fault, and a model's
 * "<what> ERROR: ret = <code>". */
#ifndef IVW_VPR_LOG_H
#define IVW_VPR_LOG_H

#include <string>

#include "log/logging.h"

namespace IVW {

inline int vpr_refuse(const char* label, const char* name, int code) {
    IVW_LOG(ERROR) << "para " << label << " is NULL. " << name << "=" << code;
    return code;
}

inline int vpr_fail(const std::string& what, int code) {
    IVW_LOG(ERROR) << what << " ERROR: ret = " << code;
    return code;
}

}  // namespace IVW

#endif
