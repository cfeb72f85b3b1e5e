// Where the "meta" VAD back-end finds its model when the application names none ("res_path" unset):
// the model installed with the SDK.
#pragma once

#include <string>

namespace xelu {

// The file name of the installed model, in share/xelu/ of the SDK's prefix.
constexpr const char* DEFAULT_VAD_MODEL_NAME = "metavad.bin";

// share/xelu/metavad.bin beside the folder of the loaded libxelu (an install under any prefix or
// DESTDIR, and the build tree, whose build writes it there) when that file exists; else the path under
// the install prefix the SDK was built for, which also names the file in the error when it is missing.
std::string defaultVadModelPath();

}  // namespace xelu
