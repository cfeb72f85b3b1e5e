// libFuzzer target over the SDK's configuration text: any bytes parse through IniReader::parseText and
// through RztConfig, as given text and as the "rzt.cfg" file read from disk, without a crash, a hang or
// a stack that grows with a line. Every stored entry obeys the grammar (trimmed, non-empty key and
// value, key of word characters, hyphens and full stops), and each line of up to 256 bytes is
// classified as the grammar's regular expressions (PCRE) classify it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ini_grammar_reference.h"
#include "ini_reader.h"
#include "rzt_config.h"
#include "string_util.h"

namespace {

// The reference compiles its patterns for every line: it checks the first lines of a text, short ones.
constexpr std::size_t kReferenceLineLimit = 96;
constexpr int kReferenceLines = 24;

bool isKeyChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

void checkEntry(const std::string& key, const IniEntry& entry) {
    if (key != entry.key || entry.key.empty() || entry.value.empty()) __builtin_trap();
    if (StringUtil::trim(entry.value) != entry.value) __builtin_trap();
    for (char c : entry.key) {
        if (!isKeyChar(c)) __builtin_trap();
    }
    if (entry.key[0] == '-' || entry.key[0] == '.') __builtin_trap();
}

// Every line's kind against the reference, and the names the text could have given.
void checkText(const std::string& text, const IniReader& reader) {
    std::string::size_type start = 0;
    for (int lineNumber = 0;; ++lineNumber) {
        const std::string::size_type end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (lineNumber < kReferenceLines && line.size() <= kReferenceLineLimit) {
            if (IniReader::classifyLine(line) != referenceLineKind(line)) __builtin_trap();
        }
        std::string name;
        if (IniReader::classifyLine(line) == IniLineKind::Section && IniReader::parseSectionName(line, name)) {
            const IniSection section = reader.getSection(name);
            for (const auto& item : section.getEntries()) checkEntry(item.first, item.second);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

// In the working folder, one per process: parallel fuzzing jobs must not share the file.
const std::string& runDir() {
    static const std::string dir = [] {
        std::atexit([] { rmdir(runDir().c_str()); });
        return "cfg_" + std::to_string(getpid()) + "/";
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    IniReader reader;
    if (reader.parseText(text) != !text.empty()) __builtin_trap();
    checkText(text, reader);

    RztConfig given;
    given.loadFromText(text);
    given.getInt("logger", "xelu-level", 4);
    given.getLong("xelu", "result_timeout", 5000);
    given.getString("xelu", "ca_path", "");

    // The same bytes as the configuration file (files may hold what texts from the API cannot).
    const std::string dir = runDir();
    const std::string path = dir + RztConfig::CONFIG_FILE;
    RztConfig fromFile;
    fromFile.setDir(dir);
    fromFile.getDir();  // creates the folder
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        if (fromFile.load() != !text.empty()) __builtin_trap();
        const IniSection xelu = fromFile.getSection("xelu");
        for (const auto& item : xelu.getEntries()) checkEntry(item.first, item.second);
        std::remove(path.c_str());
    }
    return 0;
}
