// Writes the asoundrc of the stand-in capture device; see sim_alsa_rc.h.
#include "sim_alsa_rc.h"

#include <fstream>
#include <sstream>

namespace corvane::simalsa {

const char* plugin_path() { return CORVANE_ALSA_SIM_PLUGIN; }

namespace {
// ALSA's configuration strings are double-quoted with backslash escapes.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Only the quote and the backslash gain a backslash, so a"b\c becomes "a\"b\\c"; other
        // characters pass unchanged.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
}  // namespace

std::string asoundrc(const std::vector<Device>& devices) {
    std::ostringstream rc;
    rc << "pcm_type.simcapture { lib " << quoted(plugin_path()) << " }\n";
    for (const Device& d : devices) {
        // The list form serves one rate or several, as in rates [ 8000 16000 ]. An empty d.rates
        // writes an empty list, which the plugin refuses when the device is opened.
        rc << "pcm." << quoted(d.name) << " {\n  type simcapture\n  file " << quoted(d.file) << "\n  rates [";
        for (unsigned r : d.rates) rc << ' ' << r;
        rc << " ]\n  channels " << d.channels << "\n  realtime " << (d.realtime ? "yes" : "no") << "\n  periods "
           << d.periods << "\n  overrun_after " << d.overrun_after << "\n  hint { show on description "
           << quoted("simulated capture from " + d.file) << " ioid Input }\n}\n";
    }
    return rc.str();
}

bool write_asoundrc(const std::string& path, const std::vector<Device>& devices) {
    std::ofstream out(path, std::ios::trunc);
    out << asoundrc(devices);
    // Closing flushes the buffered text, so a write that fails only then, as on a full disk, still
    // shows in the state returned below. A failed open shows there too.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace corvane::simalsa
