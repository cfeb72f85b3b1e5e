// The asoundrc that selects the stand-in capture device of sim/alsa: capture devices that serve
// a file at given rates, for tests and tools (point ALSA_CONFIG_PATH at the file before the
// process first uses ALSA, or before it next opens a device: ALSA rereads a changed file list).
#pragma once

#include <string>
#include <vector>

namespace corvane::simalsa {

struct Device {
    std::string name;                    // the PCM name a program opens
    std::string file;                    // 16-bit little-endian samples, interleaved
    std::vector<unsigned> rates{16000};  // the only rates the device grants
    unsigned channels = 1;
    bool realtime = true;        // false: every read is served at once
    unsigned periods = 0;        // a fixed period count; 0 lets the reader choose
    unsigned overrun_after = 0;  // frames read before the device reports one overrun; 0: never
};

// The plugin module's path in the build tree.
const char* plugin_path();

// The asoundrc text that defines these devices (and nothing else). A device named "default"
// is the one ALSA opens for "default".
std::string asoundrc(const std::vector<Device>& devices);

// Writes asoundrc(devices) to path; false when the file cannot be written.
bool write_asoundrc(const std::string& path, const std::vector<Device>& devices);

}  // namespace corvane::simalsa
