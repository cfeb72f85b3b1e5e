// The keyword and filler loaders: keyword text to and from keyword nets, enrolled speech entries,
// per-keyword thresholds, and the filler net.
#include "res_keyword.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <vector>

#include "gbk_unicode.h"
#include "ivw_ini_section.h"
#include "ivw_str_split.h"
#include "log/logging.h"
#include "md5.h"
#include "res_content.h"
#include "res_format.h"
#include "wdec_api.h"

namespace IVW {

namespace {

// Converts keyword and filler texts into the nets that hang on resource links, and keyword nets
// back into text. Loading decodes the substituted bytes, splits them into lines, checks each
// keyword line's CRC or the filler's MD5, and parses into temporary vectors; a net is built and
// linked only when every line was accepted. Saving renders the same keyed form that loading reads.
// Enrolled speech entries are later written in place into a fixed ring of slots, which needs a
// loaded filler net to tell keyword states from others. Thresholds are changed and read through
// named parameters.
const char kKeywordContainer[] = "IVW_KEYWORD_WITH_DECCONFIDENCE";

std::string type_name(const WREC_RES_SET& key) {
    return std::string(key.szResType_, strnlen(key.szResType_, WREC_RES_TYPE_SIZE));
}

std::string trimmed(std::string text, const char* set) {
    spIvw::trim_str(text, set);
    return text;
}

// atoi without its overflow: leading blanks skipped, 0 when there is no number.
long read_number(const std::string& text) {
    errno = 0;
    long v = strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE) v = v < 0 ? -2147483647L : 2147483647L;
    return v;
}

// Some number when the whole text is one, else 0.
bool whole_number(const std::string& text, long long& out) {
    // out is written only on success, so callers preset the value they want for a failure.
    // Trailing characters refuse the text: "12" passes, "12 " does not.
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end == text.c_str() || *end != '\0') return false;
    out = v;
    return true;
}

// The decoded copy of a substituted text, NUL behind it.
std::string decode_text(const char* data, unsigned length) {
    std::string text(data != nullptr ? data : "", data != nullptr ? length : 0);
    // The cast to unsigned keeps bytes from 0x80 up from becoming negative table indexes.
    for (char& c : text) c = static_cast<char>(decrypt_table[static_cast<uint8_t>(c)]);
    return text;
}

// Lines at "\n", empty ones dropped, each trimmed of spaces and control characters.
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    spIvw::split_full_strutf8(text, lines, "\n");
    for (std::string& line : lines) spIvw::trim_str(line, " ");
    return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    spIvw::split_full_strutf8(line, fields, ",");
    return fields;
}

std::vector<std::string> numbers_of(const std::string& field) {
    std::vector<std::string> numbers;
    spIvw::split_full_str(field, numbers, " \t", -1);
    return numbers;
}

// The result is null both for a null resource and for one that is not a GeneralResourceLink, so
// callers need a single test.
GeneralResourceLink* as_link(Res* res) { return dynamic_cast<GeneralResourceLink*>(res); }
const GeneralResourceLink* as_link(const Res* res) { return dynamic_cast<const GeneralResourceLink*>(res); }

// Cuts the text to size - 1 bytes and always ends it with a NUL. The size must be at least 1, or
// size - 1 wraps.
void copy_label(char* slot, size_t size, const std::string& text) {
    size_t n = std::min(text.size(), size - 1);
    memcpy(slot, text.data(), n);
    slot[n] = '\0';
}

// Labels go out in wake-up results and logs, which are UTF-8 (as the labels that compiled keyword
// texts get): a keyword file written in GBK has its label converted, cut at a character boundary to
// fit its slot. A text in neither form stays as it is.
std::string label_text(const std::string& text) {
    // UTF-8 is tested first, so a text valid in both forms is not converted. Text returned here is
    // not shortened; copy_label cuts it when it is stored.
    if (content_is_utf8(text) || !content_is_gbk(text)) return text;
    std::string utf8 = gbk2utf8(text.c_str());
    size_t n = utf8.size();
    if (n > kKeywordLabelSize - 1) {
        // utf8[n] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut
        // would split a character, so n moves back. In a text of 3-byte characters, a cut at 31
        // falls inside the character at bytes 30 to 32 and moves to 30.
        n = kKeywordLabelSize - 1;
        while (n > 0 && (static_cast<uint8_t>(utf8[n]) & 0xC0) == 0x80) --n;
    }
    return utf8.substr(0, n);
}

// Labels by their key text; index 0 is the placeholder "-".
struct LabelTable {
    // Slot 0 is always taken, so an entry without a label can keep label_index 0 and still point
    // at a valid text.
    LabelTable() {
        texts.push_back("-");
        index["-"] = 0;
    }
    // The first text given for a key wins, and later ones are ignored. Keys "7", "7", "9" get the
    // indexes 1, 1, 2. The index is the position in texts, so both containers must grow together.
    int label_of(const std::string& key, const std::string& text) {
        auto it = index.find(key);
        if (it != index.end()) return it->second;
        int n = static_cast<int>(texts.size());
        index[key] = n;
        texts.push_back(text);
        return n;
    }
    std::vector<std::string> texts;
    std::map<std::string, int> index;
};

// Parses a line whose first field is the state list and whose other fields are key:value pairs.
// The arc must have been blanked by the caller, because optional keys that are absent leave its
// values alone. The keys and the CRC are checked before anything is written to the arc.
int keyed_line(const std::string& line, KeyWord_Arc& arc, LabelTable& labels) {
    std::vector<std::string> fields = fields_of(line);
    if (line.size() <= 2 || fields.empty()) {
        IVW_LOG(ERROR) << "load_arc_info"
                       << " | ArcInfo " << line << " is Invalid"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    std::map<std::string, std::string> keyed;
    for (size_t i = 1; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        size_t colon = f.find(':');
        std::string key = colon == std::string::npos ? std::string() : f.substr(0, colon);
        // Blanks go first, since a blank in front of the quote would stop the quotes from being
        // trimmed.
        spIvw::trim_str(key, " ");
        spIvw::trim_str(key, "\"");
        // A field without a key cannot be told from damage: refuse the line.
        if (key.empty()) {
            IVW_LOG(ERROR) << "load_arc_info"
                           << " | ArcInfo " << line << " is Invalid"
                           << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
            return RES_MGR_ERROR_INVALID_LENGTH;
        }
        // The empty-key test above has already refused a field without a colon, so colon is a real
        // position here. The value ends at a second colon: "CM":10:5 gives 10.
        size_t next = f.find(':', colon + 1);
        std::string value = f.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
        spIvw::trim_str(value, "\"");
        // emplace keeps the first value when a key is repeated.
        keyed.emplace(key, value);
    }
    // Without a CRC key, the empty string makes is_valid_crc find the checksum by its position in
    // the line.
    auto crc = keyed.find("CRC");
    if (ResLoader_KeyWord::is_valid_crc(line, crc == keyed.end() ? std::string() : crc->second) != 1) {
        IVW_LOG(ERROR) << "load_arc_info"
                       << " | Res is Destroy"
                       << " ERROR: ret = " << RES_MGR_ERROR_CHECK;
        return RES_MGR_ERROR_CHECK;
    }
    int j = 0;
    int k = 0;
    // keyword.irf is rewritten by the host: lists longer than the record are refused, not run past.
    for (const std::string& n : numbers_of(fields[0])) {
        long v = read_number(n);
        // A -1 is not a state but marks that a word begins at the next one. "-1 12 13 -1 14" gives
        // the states 12, 13, 14 with word_starts 0 and 2, so state_count is 3 and word_count is 2.
        if (v == -1) {
            if (j >= kKeywordMaxWords) {
                IVW_LOG(ERROR) << "load_arc_info"
                               << " | too many word starts in " << line
                               << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
                return RES_MGR_ERROR_INVALID_LENGTH;
            }
            arc.word_starts[j++] = static_cast<int16_t>(k);
        } else {
            if (k >= kKeywordMaxStates) {
                IVW_LOG(ERROR) << "load_arc_info"
                               << " | too many states in " << line << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
                return RES_MGR_ERROR_INVALID_LENGTH;
            }
            arc.states[k++] = static_cast<int16_t>(v);
        }
    }
    arc.state_count = static_cast<int16_t>(k);
    // Unused places hold -1, as the caller's blanking does not touch the state array.
    for (int i = k; i < kKeywordMaxStates; ++i) arc.states[i] = -1;
    // Must be set before subCM is read, because each word check is tested against word_count.
    arc.word_count = static_cast<int16_t>(j);
    auto get = [&](const char* name) { return keyed.find(name); };
    if (get("CM") != keyed.end()) arc.cm_threshold = static_cast<int16_t>(read_number(get("CM")->second));
    // Whatever number is given, the flag is stored as 0 or 1.
    if (get("bAbsord") != keyed.end()) arc.absorb = read_number(get("bAbsord")->second) != 0 ? 1 : 0;
    if (get("Pass2CM") != keyed.end()) arc.pass2_margin = static_cast<int16_t>(read_number(get("Pass2CM")->second));
    if (get("subCM") != keyed.end()) {
        std::vector<std::string> pieces;
        // Pairs of word index and threshold: "0 15;1 20" sets the check of word 0 to 15 and that
        // of word 1 to 20. The limit on pieces keeps the writes inside word_checks.
        spIvw::split_full_strutf8(get("subCM")->second, pieces, ";");
        if (pieces.size() > static_cast<size_t>(kKeywordMaxWords)) {
            IVW_LOG(ERROR) << "load_arc_info"
                           << " | too many word checks in " << line << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
            return RES_MGR_ERROR_INVALID_LENGTH;
        }
        for (size_t i = 0; i < pieces.size(); ++i) {
            std::vector<std::string> pair = numbers_of(pieces[i]);
            long word = pair.size() == 2 ? read_number(pair[0]) : -1;
            // A check of a word the entry does not have would be read by the decoder past its words.
            if (pair.size() != 2 || word < 0 || word >= arc.word_count) {
                IVW_LOG(ERROR) << "SubCm index is mis-match with subNcm."
                               << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
                return RES_MGR_ERROR_INVALID_LENGTH;
            }
            arc.word_checks[i].word = static_cast<int16_t>(word);
            arc.word_checks[i].threshold = static_cast<int16_t>(read_number(pair[1]));
        }
        arc.word_check_count = static_cast<int16_t>(pieces.size());
    }
    // ID and Keyword are the two keys a line cannot do without.
    if (get("ID") == keyed.end()) {
        IVW_LOG(ERROR) << "Res has no ID info."
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    arc.keyword_id = static_cast<int16_t>(read_number(get("ID")->second));
    if (get("Keyword") == keyed.end()) {
        IVW_LOG(ERROR) << "Res has no Keyword info."
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    // Labels are keyed by the ID and not by the text, so entries with the same ID share one label,
    // that of the first of them.
    arc.label_index = static_cast<int16_t>(labels.label_of(get("ID")->second, label_text(get("Keyword")->second)));
    return 0;
}

// The older form goes by position: states, threshold, label. It has no word markers, so a -1 is
// stored like another number and word_count stays 0 from the blanking.
int old_line(const std::string& line, KeyWord_Arc& arc, LabelTable& labels) {
    std::vector<std::string> fields = fields_of(line);
    if (line.size() <= 2 || fields.empty()) {
        IVW_LOG(ERROR) << "load_arc_info_old_type"
                       << " | ArcInfo " << line << " is Invalid"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    if (ResLoader_KeyWord::is_valid_crc(line, std::string()) != 1) {
        IVW_LOG(ERROR) << "load_arc_info_old_type"
                       << " | Res is Destroy"
                       << " ERROR: ret = " << RES_MGR_ERROR_CHECK;
        return RES_MGR_ERROR_CHECK;
    }
    int k = 0;
    for (const std::string& n : numbers_of(fields[0])) {
        if (k >= kKeywordMaxStates) {
            IVW_LOG(ERROR) << "load_arc_info_old_type"
                           << " | too many states in " << line << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
            return RES_MGR_ERROR_INVALID_LENGTH;
        }
        arc.states[k++] = static_cast<int16_t>(read_number(n));
    }
    arc.state_count = static_cast<int16_t>(k);
    for (int i = k; i < kKeywordMaxStates; ++i) arc.states[i] = -1;
    arc.cm_threshold = fields.size() > 1 ? static_cast<int16_t>(read_number(fields[1])) : 0;
    if (fields.size() > 2) {
        std::string label = trimmed(fields[2], " ");
        // With no ID in this form, the label text itself is the key, so equal labels share an
        // index. A line without a third field keeps index 0, the placeholder.
        arc.label_index = static_cast<int16_t>(labels.label_of(label, label_text(label)));
    }
    return 0;
}

// The net is stored as a KeywordNet pointer for both plain and enrolled keywords, so this cast
// serves both. Null when the resource is no link or nothing is loaded.
const KeywordNet* keyword_net(const Res* res) {
    const GeneralResourceLink* link = as_link(res);
    return link == nullptr ? nullptr : static_cast<const KeywordNet*>(link->res_data);
}

// Appends one line in the form keyed_line reads. States 12, 13, 14 with word_starts 0 and 2 come
// out as "-1 12 13 -1 14 " before the first comma.
void render_line(const KeywordNet& net, const KeyWord_Arc& arc, std::string& out) {
    std::ostringstream s;
    int w = 0;
    for (int j = 0; j < arc.state_count; ++j) {
        if (w < arc.word_count && arc.word_starts[w] == j) {
            s << "-1 ";
            ++w;
        }
        s << arc.states[j] << ' ';
    }
    s << ",\"CM\":" << arc.cm_threshold;
    if (arc.word_check_count != 0) {
        s << ",\"subCM\":";
        for (int i = 0; i < arc.word_check_count; ++i)
            s << arc.word_checks[i].word << ' ' << arc.word_checks[i].threshold << ';';
    }
    // An index outside the label table writes an empty label instead of reading past the table.
    const char* label = arc.label_index >= 0 && arc.label_index < net.label_count ? net.labels[arc.label_index] : "";
    s << ",\"Keyword\":" << label << ",\"ID\":" << arc.keyword_id << ",\"bAbsord\": " << (arc.absorb ? 1 : 0);
    std::string line = s.str();
    // The CRC covers everything before its own comma and must stay the last field: is_valid_crc
    // takes the text up to the last comma when a CRC key is present.
    line += ",\"CRC\":" + std::to_string(ResLoader_KeyWord::get_crc_code(line.data(), line.size())) + "\n";
    out += line;
}

bool all_digits(const std::string& t) {
    // An empty text is refused explicitly, as all_of alone would accept it.
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Leaves states and word_starts unset. They mean something only below state_count and word_count,
// which are 0 here.
void blank_keyword_arc(KeyWord_Arc& arc) {
    arc.state_count = arc.label_index = arc.cm_threshold = arc.pass2_margin = arc.keyword_id = 0;
    arc.absorb = 0;
    arc.word_count = arc.word_check_count = 0;
    // Word -1 stands for no word, and the threshold is the lowest a 16-bit number can hold.
    for (KeyWord_WordCheck& c : arc.word_checks) c = {-1, -32768};
}

// Reports the first null argument in the order res, param, value. The 0 for a complete set lets
// callers write the test and the early return as one if.
int check_loader_params(const void* res, const void* name, const void* value) {
    const char* which = res == nullptr ? "res" : name == nullptr ? "param" : value == nullptr ? "value" : nullptr;
    if (which == nullptr) return 0;
    IVW_LOG(ERROR) << "para " << which << " is NULL. "
                   << "RES_MGR_ERROR_INVALID_PARA_VALUE"
                   << "=" << RES_MGR_ERROR_INVALID_PARA_VALUE;
    return RES_MGR_ERROR_INVALID_PARA_VALUE;
}

// ---- keyword ------------------------------------------------------------------------------------

uint16_t ResLoader_KeyWord::get_crc_code(const char* data, size_t length) {
    static uint16_t table[256];
    // The initialiser of a function-local static runs once, even with several threads calling, so
    // the table is complete before its first use.
    static const bool ready = [] {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i << 8);
            // Each step shifts out the top bit and folds in the polynomial when that bit was set.
            // For i = 1, seven shifts take 0x0100 to 0x8000, and the eighth gives 0x1021.
            for (int b = 0; b < 8; ++b) c = static_cast<uint16_t>((c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1);
            table[i] = c;
        }
        return true;
    }();
    (void)ready;
    // Starts at 0 with no final inversion, so an empty text has CRC 0. Saved keyword files carry
    // these values, so changing the start or the polynomial would refuse them.
    uint16_t crc = 0;
    for (size_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ table[((crc >> 8) ^ static_cast<uint8_t>(data[i])) & 0xFF]);
    return crc;
}

// Returns 1 when the checksum matches the bytes in front of its comma, else 0. With crcText the
// value is already known and only the covered range is needed; without it the value is also read
// from the line.
int ResLoader_KeyWord::is_valid_crc(const std::string& line, const std::string& crcText) {
    size_t n = fields_of(line).size();
    // The number of the comma to stop at, counted from the right. Lines of 4, 5 and 6 fields give
    // 1, 2 and 3, which in each case is the comma before the fourth field.
    int k = !crcText.empty() ? 1 : n == 6 ? 3 : n == 4 ? 1 : 2;
    int seen = 0;
    // Walks from the last character down to index 1. A comma at index 0 is not considered, since
    // nothing would stand before it.
    for (size_t c = line.size(); c-- > 1;) {
        if (line[c] != ',' || ++seen < k) continue;
        uint16_t crc = get_crc_code(line.data(), c);
        if (!crcText.empty()) {
            long long v = 0;
            if (!whole_number(crcText, v)) v = 0;
            // Compared at full width, so a number above 65535 cannot match.
            return v == crc ? 1 : 0;
        }
        // The checksum field ends at the next comma or at the end of the line, as older lines may
        // have fields after it.
        size_t end = line.find(',', c + 1);
        std::string field = line.substr(c + 1, end == std::string::npos ? std::string::npos : end - c - 1);
        if (field.empty()) return 0;
        spIvw::trim_str(field, " ");
        long long v = 0;
        if (!whole_number(field, v) || v < 0) v = 0;
        // In this form only the low 16 bits of the stored number are compared.
        return (static_cast<unsigned long long>(v) & 0xFFFF) == crc ? 1 : 0;
    }
    return 0;
}

int ResLoader_KeyWord::load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res**, int,
                                int) {
    std::string type = type_name(key);
    // Enrolled speech may start out empty: load_res then builds a net without entries, which
    // update fills later. Every other type needs data.
    if ((length == 0 || res == nullptr) && type != "IVW_SPEECH") {
        IVW_LOG(ERROR) << "resType " << type << " is NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    switch (DecResParserSingleton::get_inst().parser(type.c_str())) {
    case IVW_KEYWORD:
        // The payload name sits at offset 4 of the header, and the length test makes sure it can
        // be read. sizeof counts the terminator, so a longer name that merely starts the same does
        // not match.
        if (length > RES_HEADER_V3_SIZE && strncmp(data + 4, kKeywordContainer, sizeof(kKeywordContainer)) == 0)
            return load_keyword_decConfidence_res(res, data, length, key);
        return load_res<KeywordNet>(res, data, length, key);
    case IVW_SPEECH: return load_res<SpeechKeywordNet>(res, data, length, key);
    // Accepted with nothing loaded or linked here.
    case IVW_CONTENT: return 0;
    default: return RES_MGR_ERROR_INVALID_LENGTH;
    }
}

// Builds a net of type Net from keyword text. The line parsers fill local vectors first, so a
// refused line returns before anything is allocated or the link is touched.
template <class Net>
int ResLoader_KeyWord::load_res(Res* res, const char* data, unsigned length, const WREC_RES_SET& key) {
    std::string type = type_name(key);
    if (type == "IVW_KEYWORD" && length == 0) {
        IVW_LOG(ERROR) << "load_res"
                       << " | RES len must longer than 0, resSet.szResType_= " << type
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    GeneralResourceLink* link = as_link(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "load_res"
                       << " |resource link should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    const bool speech = type == "IVW_SPEECH";
    LabelTable labels;
    std::vector<KeyWord_Arc> arcs;
    for (const std::string& line : text_lines(decode_text(data, length))) {
        KeyWord_Arc arc;
        blank_keyword_arc(arc);
        // A colon anywhere in the line selects the keyed form.
        bool keyed = line.find(':') != std::string::npos;
        int r = keyed ? keyed_line(line, arc, labels) : old_line(line, arc, labels);
        if (r != 0) {
            IVW_LOG(ERROR) << "load_res" << (keyed ? " | load Res Type" : " | load Res Type ") << type
                           << " arc info ret= " << r << " ERROR: ret = " << r;
            return r;
        }
        arcs.push_back(arc);
    }
    // An enrolled net has room for five entries and their labels only.
    if (speech && (arcs.size() > static_cast<size_t>(kSpeechSlots) || labels.texts.size() > kSpeechSlots + 1u)) {
        IVW_LOG(ERROR) << "load_res"
                       << " | more than " << kSpeechSlots << " enrolled entries in " << type
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    Net* net = new Net();
    net->arc_count = static_cast<int>(arcs.size());
    net->label_count = static_cast<int>(labels.texts.size());
    // An enrolled net gets all its slots at once, filled or not, because update writes into them
    // without reallocating. Its label table has one row more for the placeholder at 0.
    size_t arc_room = speech ? kSpeechSlots : arcs.size();
    size_t label_room = speech ? kSpeechSlots + 1 : labels.texts.size();
    net->arcs = new KeyWord_Arc[arc_room];
    for (size_t i = 0; i < arc_room; ++i) {
        // Spare slots are blanked too, so a slot that no line has filled has zero states.
        blank_keyword_arc(net->arcs[i]);
        if (i < arcs.size()) net->arcs[i] = arcs[i];
    }
    net->labels = new char[label_room][kKeywordLabelSize]();
    for (size_t i = 0; i < labels.texts.size(); ++i) copy_label(net->labels[i], kKeywordLabelSize, labels.texts[i]);
    // Every reader casts res_data back to KeywordNet, so the pointer must be stored as exactly
    // that type. Storing the derived pointer would make those casts rely on both having the same
    // address.
    link->res_data = static_cast<KeywordNet*>(net);
    return 0;
}

// Call it with a null buffer first to learn the size to allocate, then again with the buffer. The
// text is rendered anew each time, so the net must not change in between.
int ResLoader_KeyWord::save(Res* res, char* buffer, unsigned length, unsigned& written) {
    if (as_link(res) == nullptr) {
        IVW_LOG(ERROR) << "save"
                       << " | resource link should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    const KeywordNet* net = keyword_net(res);
    if (net == nullptr) {
        IVW_LOG(ERROR) << "save"
                       << " | pFillerNet should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    std::string text;
    for (int i = 0; i < net->arc_count; ++i) render_line(*net, net->arcs[i], text);
    written = static_cast<unsigned>(text.size());
    if (buffer == nullptr) {
        // The size query asks for one byte more than the text, while a real save reports the text
        // alone. A text of 100 bytes gives 101 here, and the second call then needs a length of at
        // least 101 and writes 100 bytes.
        written = static_cast<unsigned>(text.size()) + 1;
        return 0;
    }
    // written already holds the text's size when the buffer is refused.
    if (text.size() >= length) {
        IVW_LOG(ERROR) << "save"
                       << " | Input buffer length is not enough."
                       << " ERROR: ret = " << RES_MGR_ERROR_BUFFER_SMALL;
        return RES_MGR_ERROR_BUFFER_SMALL;
    }
    // The inverse of the table decode_text uses, so the saved bytes can be loaded again. No
    // terminator is added.
    for (size_t i = 0; i < text.size(); ++i)
        buffer[i] = static_cast<char>(encrypt_table[static_cast<uint8_t>(text[i])]);
    return 0;
}

// Adds enrolled entries to a loaded IVW_SPEECH net. The data is plain text, unlike the substituted
// bytes load_res takes. The filler resource has to be among deps, as its arc count sets the limit
// for keyword states.
int ResLoader_KeyWord::update(Res* res, const char* data, unsigned length, Res** deps, int count) {
    if (length == 0 || data == nullptr) {
        IVW_LOG(ERROR) << "update"
                       << " | Resource data len should not be less than 0"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    GeneralResourceLink* link = as_link(res);
    // Only a resource of this type holds a SpeechKeywordNet, and the downcast further on depends
    // on that.
    if (link != nullptr && type_name(link->get_res_set()) != "IVW_SPEECH") {
        IVW_LOG(ERROR) << "update"
                       << " | Invalid res type: " << type_name(link->get_res_set())
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    auto no_link = [] {
        IVW_LOG(ERROR) << "update"
                       << " | Resource link should not be NULL, ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    };
    if (link == nullptr || link->res_data == nullptr) return no_link();
    int S = 0;
    for (int i = 0; i < count && deps != nullptr; ++i) {
        GeneralResourceLink* dep = as_link(deps[i]);
        if (dep == nullptr) return no_link();
        // Other dependencies are passed over, and the first filler decides. If it has nothing
        // loaded, S stays 0 and the update is refused.
        if (type_name(dep->get_res_set()) != "IVW_FILLER") continue;
        if (dep->res_data != nullptr) S = static_cast<FillerNet*>(dep->res_data)->arc_count;
        break;
    }
    if (S == 0) {
        IVW_LOG(ERROR) << "update"
                       << " | Fail to get state count of FillerNet, ret = " << RES_MGR_ERROR_NOT_EXIST
                       << " ERROR: ret = " << RES_MGR_ERROR_NOT_EXIST;
        return RES_MGR_ERROR_NOT_EXIST;
    }
    // Goes back through KeywordNet, the type the pointer was stored as, before the step down to
    // the derived type.
    SpeechKeywordNet* net = static_cast<SpeechKeywordNet*>(static_cast<KeywordNet*>(link->res_data));
    // added counts all entries so far, including those overwritten, and starts from the ones that
    // were loaded.
    if (net->added == 0) net->added = net->arc_count;
    for (const std::string& line : text_lines(std::string(data, length))) {
        std::vector<std::string> fields = fields_of(line);
        if (fields.empty()) {
            IVW_LOG(WARNING) << "update"
                             << " | State list should not be empty.";
            continue;
        }
        // The slots form a ring in which the oldest entry is replaced. With five slots and 3
        // loaded entries, new ones go to slots 3 and 4, and the next one to 5 % 5 = 0.
        int slot = net->added % kSpeechSlots;
        KeyWord_Arc& arc = net->arcs[slot];
        // Numbers above S - 4 are no keyword states; the longest run between them is the entry.
        std::vector<long> best, run;
        for (const std::string& n : numbers_of(fields[0])) {
            long v = read_number(n);
            // With S = 100 the highest keyword state is 96. "97 5 6 98 7" splits into the runs {5,
            // 6} and {7}, and {5, 6} is kept.
            if (v > S - 4) {
                run.clear();
                continue;
            }
            run.push_back(v);
            // Strictly longer, so the earlier of two equal runs stays.
            if (run.size() > best.size()) best = run;
        }
        // A run longer than the record is cut to its first states, where the loaders would refuse
        // the line.
        if (best.size() > static_cast<size_t>(kKeywordMaxStates)) best.resize(kKeywordMaxStates);
        for (size_t i = 0; i < best.size(); ++i) arc.states[i] = static_cast<int16_t>(best[i]);
        arc.state_count = static_cast<int16_t>(best.size());
        // The slot may still hold a longer entry from before, so its leftover states are
        // overwritten.
        for (size_t i = best.size(); i < static_cast<size_t>(kKeywordMaxStates); ++i) arc.states[i] = -1;
        arc.cm_threshold = fields.size() > 1 ? static_cast<int16_t>(read_number(fields[1])) : 0;
        if (fields.size() > 2) {
            // Slot i owns label row i + 1, as row 0 is the placeholder. This lets a new entry
            // replace its label without searching the table.
            arc.label_index = static_cast<int16_t>(slot + 1);
            copy_label(net->labels[slot + 1], kKeywordLabelSize, fields[2]);
        } else {
            arc.label_index = 0;
        }
        ++net->added;
    }
    // added keeps growing while the visible counts stop at the slots: after 7 entries there are 5
    // arcs and 6 labels.
    net->arc_count = std::min(net->added, kSpeechSlots);
    net->label_count = net->arc_count + 1;
    return 0;
}

// Changes the loaded net in place. A list of thresholds is applied piece by piece, so when one
// piece is refused, those before it have already taken effect.
int ResLoader_KeyWord::set_parameter(Res* res, const char* name, const char* value) {
    if (int r = check_loader_params(res, name, value)) return r;
    GeneralResourceLink* link = as_link(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "set_parameter"
                       << " | res is NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_NULL_HANDLE;
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    KeywordNet* net = static_cast<KeywordNet*>(link->res_data);
    std::string key = name;
    if (net == nullptr) return RES_MGR_ERROR_INVALID_PARA_VALUE;
    // The name is accepted only with three s, as written here and in get_parameter.
    if (key == "wres_keyword_ncm" || key == "wres_keyword_passs2ncm") {
        std::vector<std::string> pieces;
        // Each piece is a keyword index and a number: "0:30,1:25" sets the first keyword to 30 and
        // the second to 25.
        spIvw::split_full_strutf8(value, pieces, ",");
        for (const std::string& piece : pieces) {
            std::vector<std::string> parts;
            spIvw::split_full_strutf8(piece, parts, ":");
            if (parts.size() != 2) {
                IVW_LOG(ERROR) << "set_parameter"
                               << " | setkeyword ncmlevel failed, param is " << piece[0]
                               << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
                return RES_MGR_ERROR_INVALID_PARA_VALUE;
            }
            std::string a = trimmed(parts[0], " "), b = trimmed(parts[1], " ");
            // Only digits pass, so a minus sign in either part is refused.
            if (!all_digits(a) || !all_digits(b)) {
                IVW_LOG(ERROR) << "set_parameter"
                               << " | value are not digits, vecinfo[0] = " << a << ", vecinfo[1] = " << b
                               << " ERROR: ret = " << RES_MGR_ERROR_VALUE_FORMAT;
                return RES_MGR_ERROR_VALUE_FORMAT;
            }
            // Ten digits or more become the largest 32-bit value, which the range test below
            // refuses.
            long index = a.size() > 9 ? 2147483647L : read_number(a);
            if (index >= net->label_count - 1) {
                IVW_LOG(ERROR) << "set_parameter"
                               << " | nIndex+nLanguage = " << index << " bigger than nArc = " << net->label_count
                               << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
                return RES_MGR_ERROR_INVALID_PARA_VALUE;
            }
            int16_t number = static_cast<int16_t>(read_number(b));
            // Indexes from outside leave out the placeholder, so index 0 means label 1. The range
            // test above compares with label_count - 1 for the same reason.
            const char* label = net->labels[index + 1];
            // Compares the label texts and not the indexes, so every entry with the same wording
            // is changed, even where different IDs gave it separate labels.
            for (int i = 0; i < net->arc_count; ++i) {
                KeyWord_Arc& arc = net->arcs[i];
                if (arc.label_index < 0 || arc.label_index >= net->label_count ||
                    strcmp(net->labels[arc.label_index], label) != 0)
                    continue;
                (key == "wres_keyword_ncm" ? arc.cm_threshold : arc.pass2_margin) = number;
            }
        }
        return 0;
    }
    if (key == "wres_keyword_confidence_thres") {
        // The threshold exists only for a net with a confidence part, and thresh may still return
        // null. In both cases the parameter is refused.
        float* t = net->confidence != nullptr ? net->confidence->thresh() : nullptr;
        if (t == nullptr) return RES_MGR_ERROR_INVALID_PARA_VALUE;
        *t = strtof(value, nullptr);
        return 0;
    }
    return RES_MGR_ERROR_INVALID_PARA_VALUE;
}

int ResLoader_KeyWord::get_parameter(const Res* res, const char* name, char* buffer, int length) {
    if (int r = check_loader_params(res, name, buffer)) return r;
    const GeneralResourceLink* link = as_link(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "get_parameter"
                       << " | pResourceLink should not be null"
                       << " ERROR: ret = " << RES_MGR_ERROR_NULL_HANDLE;
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    const KeywordNet* net = static_cast<const KeywordNet*>(link->res_data);
    std::string key = name;
    // Refusing lengths of 0 and below keeps the unsigned length - 1 further down from wrapping.
    if (net == nullptr || length <= 0) return RES_MGR_ERROR_INVALID_PARA_VALUE;
    if (key == "wres_keyword_ncm" || key == "wres_keyword_passs2ncm") {
        std::ostringstream s;
        for (int i = 0; i < net->arc_count; ++i) {
            const KeyWord_Arc& arc = net->arcs[i];
            // Entries flagged as absorbing are left out of the listing.
            if (arc.absorb != 0) continue;
            const char* label =
                arc.label_index >= 0 && arc.label_index < net->label_count ? net->labels[arc.label_index] : "";
            s << label << ", id : " << arc.keyword_id
              << ", nCm: " << (key == "wres_keyword_ncm" ? arc.cm_threshold : arc.pass2_margin) << "\n";
        }
        std::string text = s.str();
        // The buffer must have at least two bytes more than the text: 20 characters need a length
        // of 22. Nothing is copied when it is too short.
        if (text.size() >= static_cast<size_t>(length) - 1) {
            IVW_LOG(ERROR) << "get_parameter"
                           << " | The value of param len is not enough."
                           << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
            return RES_MGR_ERROR_INVALID_PARA_VALUE;
        }
        memcpy(buffer, text.c_str(), text.size() + 1);
        return 0;
    }
    if (key == "wres_keyword_confidence_thres") {
        float* t = net->confidence != nullptr ? net->confidence->thresh() : nullptr;
        if (t == nullptr) return RES_MGR_ERROR_INVALID_PARA_VALUE;
        char text[64];
        // 17 significant digits show the float's stored value and not the number that was typed:
        // 0.1 comes out as 0.10000000149011612.
        snprintf(text, sizeof(text), "%.*lg", 17, static_cast<double>(*t));
        // A short buffer gets a cut but terminated number, and the call still returns 0.
        snprintf(buffer, static_cast<size_t>(length), "%s", text);
        return 0;
    }
    return RES_MGR_ERROR_INVALID_PARA_VALUE;
}

int ResLoader_KeyWord::unload(Res* res) {
    GeneralResourceLink* link = as_link(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "unload"
                       << " | resource link should not be NULL";
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    KeywordNet* net = static_cast<KeywordNet*>(link->res_data);
    if (net != nullptr) {
        // The confidence part is released here before the net that points to it.
        delete net->confidence;
        delete net;
    }
    // The link goes as well, so the caller must drop res after a return of 0.
    delete link;
    return 0;
}

// ---- filler -------------------------------------------------------------------------------------

int ResLoader_Filler::load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res**, int,
                               int) {
    // data must be tested here, because load_res reads the header from it straight away.
    if (res == nullptr || length == 0 || data == nullptr) {
        IVW_LOG(ERROR) << "resType " << type_name(key) << " is NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    return load_res(res, data, length, key);
}

// Checks the magic, then the digest, then the link, and only after that decodes the text. The net
// is linked as the last step, so a failure leaves the link unchanged.
int ResLoader_Filler::load_res(Res* res, const char* data, unsigned length, const WREC_RES_SET& key) {
    std::string type = type_name(key);
    // Too short for its header: there is no text to digest.
    if (length < RES_OUTER_HEADER_SIZE || memcmp(data, RES_MAGIC, sizeof(RES_MAGIC)) != 0) {
        IVW_LOG(ERROR) << "load_res"
                       << " | Res " << type << " is InValid"
                       << " ERROR: ret = " << RES_MGR_ERROR_CHECK;
        return RES_MGR_ERROR_CHECK;
    }
    // The digest covers the bytes as stored, still substituted, so it is checked before decoding.
    std::string digest = STDMD5::MD5(data + RES_OUTER_HEADER_SIZE, length - RES_OUTER_HEADER_SIZE).hexdigest();
    // Offset 20 follows the two 10-byte fields of the outer header. The 33 bytes take in the
    // terminator, so the stored digest must end after 32 digits.
    if (memcmp(data + 20, digest.c_str(), 33) != 0) {
        IVW_LOG(ERROR) << "load_res"
                       << " | Res " << type << " is Destroyed"
                       << " ERROR: ret = " << RES_MGR_ERROR_CHECK;
        return RES_MGR_ERROR_CHECK;
    }
    GeneralResourceLink* link = as_link(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "load_res"
                       << " |resource link should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    LabelTable labels;
    std::vector<Filler_Arc> arcs;
    for (const std::string& line :
         text_lines(decode_text(data + RES_OUTER_HEADER_SIZE, length - RES_OUTER_HEADER_SIZE))) {
        std::vector<std::string> fields = fields_of(line);
        // A line without fields is skipped when it is blank. If it holds something else, the whole
        // resource is refused.
        if (fields.empty()) {
            if (!trimmed(line, " ").empty()) {
                IVW_LOG(ERROR) << "load_res"
                               << " | Res is breaken ,type:" << type << " id=" << key.nResID_
                               << " ERROR: ret = " << RES_MGR_ERROR_FILE;
                return RES_MGR_ERROR_FILE;
            }
            continue;
        }
        std::vector<std::string> ids = numbers_of(fields[0]);
        Filler_Arc arc;
        // Only the first two states are kept, with -1 for a missing one, while state_count tells
        // how many the line had: "5 6 7" gives 5, 6 and a count of 3.
        arc.state_first = ids.size() > 0 ? static_cast<int16_t>(read_number(ids[0])) : -1;
        arc.state_second = ids.size() > 1 ? static_cast<int16_t>(read_number(ids[1])) : -1;
        // Capped at the largest 16-bit value, so that a very long list cannot make the count
        // negative.
        arc.state_count = static_cast<int16_t>(std::min<size_t>(ids.size(), 32767));
        arc.penalty = fields.size() > 1 ? static_cast<int16_t>(read_number(fields[1])) : 0;
        // Labels are keyed by their own text, so equal ones share a row. Index 0 is the
        // placeholder for a line without a label.
        arc.label_index = fields.size() > 2 ? static_cast<int16_t>(labels.label_of(fields[2], fields[2])) : 0;
        arcs.push_back(arc);
    }
    FillerNet* net = new FillerNet();
    // The keyword update reads this count as the number of states, so each accepted line must stay
    // one arc.
    net->arc_count = static_cast<int>(arcs.size());
    net->label_count = static_cast<int>(labels.texts.size());
    net->arcs = new Filler_Arc[arcs.size()];
    std::copy(arcs.begin(), arcs.end(), net->arcs);
    // A filler label has 8 bytes: copy_label keeps at most 7 characters and the terminator.
    net->labels = new char[labels.texts.size()][8]();
    for (size_t i = 0; i < labels.texts.size(); ++i) copy_label(net->labels[i], 8, labels.texts[i]);
    link->res_data = net;
    return 0;
}

// Fillers have no settings: the arguments are only tested for null, and every name is accepted
// without effect.
int ResLoader_Filler::set_parameter(Res* res, const char* name, const char* value) {
    return check_loader_params(res, name, value);
}

// Returns 0 for every name and leaves the buffer untouched, so callers must not read a value from
// it.
int ResLoader_Filler::get_parameter(const Res* res, const char* name, char* buffer, int) {
    return check_loader_params(res, name, buffer);
}

int ResLoader_Filler::unload(Res* res) {
    GeneralResourceLink* link = as_link(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "unload"
                       << " | resource link should not be NULL";
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    // The cast must name the type load_res stored. A link with nothing loaded is fine, as deleting
    // null does nothing.
    delete static_cast<FillerNet*>(link->res_data);
    delete link;
    return 0;
}

// The container loader (res_dec_confidence.cpp) loads its keyword text through this.
template int ResLoader_KeyWord::load_res<KeywordNet>(Res*, const char*, unsigned, const WREC_RES_SET&);

}  // namespace IVW
