/* The voiceprint module's refusal line: "para <label> is NULL. <name>=<code>" at ERROR, whatever
 * the actual fault, and the code handed back for returning. */
#ifndef IVW_VPR_LOG_H
#define IVW_VPR_LOG_H

#include "log/logging.h"

namespace IVW {

inline int vpr_refuse(const char* label, const char* name, int code) {
    IVW_LOG(ERROR) << "para " << label << " is NULL. " << name << "=" << code;
    return code;
}

}  // namespace IVW

#endif
