#include "default_vad_model.h"

#include <dlfcn.h>

#include "file_util.h"

namespace xelu {

namespace {

// The folder holding the library this function was loaded from; empty when the loader does not say.
std::string loadedLibraryDir() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&defaultVadModelPath), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    const std::string file(info.dli_fname);
    const std::string::size_type slash = file.rfind('/');
    return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

}  // namespace

std::string defaultVadModelPath() {
    const std::string dir = loadedLibraryDir();
    if (!dir.empty()) {
        const std::string beside = dir + "/../share/xelu/" + DEFAULT_VAD_MODEL_NAME;
        if (FileUtil::exists(beside)) {
            return beside;
        }
    }
    return std::string(XELU_INSTALL_DATADIR) + "/xelu/" + DEFAULT_VAD_MODEL_NAME;
}

}  // namespace xelu
