// The decoder module's resource-name map: one per process, filled by the decoder module when it is
// initialised and read by the resource loaders.
#include "log/logging.h"
#include "wdec_api.h"

namespace IVW {

DecResParserSingleton& DecResParserSingleton::get_inst() {
    static DecResParserSingleton inst;
    return inst;
}

WDEC_RES_TYPE DecResParserSingleton::parser(const char* name) {
    auto it = res_map_.find(name != nullptr ? name : "");
    if (it != res_map_.end()) return it->second;
    IVW_LOG(ERROR) << "parser"
                   << "|parser undefine ResType " << (name != nullptr ? name : "") << " ERROR: ret = " << IVW_UNDEFINE;
    return IVW_UNDEFINE;
}

}  // namespace IVW
