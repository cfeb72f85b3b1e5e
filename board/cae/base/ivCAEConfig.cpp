// Reading of the array engine's configuration records, one section at a time,
// and the check applied before creation sizes anything from them.
#include "ivCAEConfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <string>

#include "ini_section.h"
#include "ivCAETypes.h"

namespace {

typedef sp::ini_section<char, sp::cfgu_null, sp::cfgh_null> Reader;

const char *BaseName(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The engine's diagnostic lines: level tag, message, source position.
#define CAE_CONFIG_LINE(level, fmt, ...)                                                                    \
    std::printf("[" level "] " fmt ";  Line:%d, Function:%s, File:%s\n", ##__VA_ARGS__, __LINE__, __func__, \
                BaseName(__FILE__))
#define CAE_CONFIG_ERROR(fmt, ...) CAE_CONFIG_LINE("ERROR", fmt, ##__VA_ARGS__)
#define CAE_CONFIG_WARN(fmt, ...) CAE_CONFIG_LINE("WARN", fmt, ##__VA_ARGS__)

inline bool IsBlank(char c) { return (unsigned char)c <= 0x20; }

// True when some line after a section header, once its leading blanks are gone,
// is a key followed by '=' (not a comment or a bare '='); the reader ignores keys
// before the first header.
bool HasKeyLine(const char *text, size_t size) {
    bool inSection = false;
    size_t i = 0;
    while (i < size) {
        size_t end = i;
        while (end < size && text[end] != '\n' && text[end] != '\r') ++end;
        size_t b = i;
        while (b < end && IsBlank(text[b])) ++b;
        if (b < end && text[b] == '[') {
            inSection = true;
        } else if (inSection && b < end && text[b] != '#' && text[b] != ';' && text[b] != '=' &&
                   memchr(text + b, '=', end - b) != nullptr) {
            return true;
        }
        i = end + 1;
    }
    return false;
}

// What the argument gives the reader: itself (a readable file or a text with
// settings), or null after an [ERROR] line when it cannot hold any setting.
// A file is told from a text the way the reader tells them (OpenSection).
const char *UsableConfiguration(const char *configuration) {
    if (configuration == nullptr) return nullptr;
    struct stat st;
    const int statError = stat(configuration, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (statError != 0) {
        // One line without '=' cannot be a configuration text: it is a path.
        const bool oneLine = strpbrk(configuration, "\r\n") == nullptr;
        const char *first = configuration;
        while (*first != '\0' && IsBlank(*first)) ++first;
        if (oneLine && strchr(configuration, '=') == nullptr && *first != '[' && *first != '#' && *first != ';') {
            CAE_CONFIG_ERROR(
                "configuration file \"%s\" cannot be opened (%s), the engine runs on its "
                "built-in defaults",
                configuration, strerror(statError));
            return nullptr;
        }
        if (!HasKeyLine(configuration, strlen(configuration))) {
            CAE_CONFIG_ERROR(
                "configuration text holds no key=value line in a section, the engine runs on its "
                "built-in defaults");
            return nullptr;
        }
        return configuration;
    }
    FILE *f = fopen(configuration, "rb");
    if (f == nullptr) {
        CAE_CONFIG_ERROR(
            "configuration file \"%s\" cannot be read (%s), the engine runs on its "
            "built-in defaults",
            configuration, strerror(errno));
        return nullptr;
    }
    std::string content;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    const bool readError = ferror(f) != 0;
    fclose(f);
    const char *problem = nullptr;
    if (readError)
        problem = "cannot be read";
    else if (content.find('\0') != std::string::npos)
        problem = "holds NUL bytes, it is not an ini text";
    else if (std::all_of(content.begin(), content.end(), IsBlank))
        problem = "is empty";
    else if (!HasKeyLine(content.data(), content.size()))
        problem = "holds no key=value line in a section";
    if (problem != nullptr) {
        CAE_CONFIG_ERROR("configuration file \"%s\" %s, the engine runs on its built-in defaults", configuration,
                         problem);
        return nullptr;
    }
    return configuration;
}

// The argument names an existing file that is not a directory: read it;
// otherwise it is the configuration text itself.
void OpenSection(Reader &ini, const char *configuration, const char *section) {
    if (configuration == nullptr) return;
    struct stat st;
    if (stat(configuration, &st) == 0 && !S_ISDIR(st.st_mode))
        ini.open(configuration, section, true);
    else
        ini.open_in_mem(configuration, section, true);
}

// Value of key when present and not empty.
const std::string *Value(const Reader &ini, const char *key) {
    const sp::attr_val_t<char> *p = ini.find(key);
    if (p == nullptr || p->val.empty()) return nullptr;
    return &p->val;
}

// strtol with base 0, saturated to 32 bits as on the board, where long is 32-bit.
void ReadInt(const Reader &ini, const char *key, int &out) {
    const std::string *v = Value(ini, key);
    if (v == nullptr) return;
    long n = strtol(v->c_str(), nullptr, 0);
    if (n > INT32_MAX) n = INT32_MAX;
    if (n < INT32_MIN) n = INT32_MIN;
    out = (int)n;
}

void ReadFloat(const Reader &ini, const char *key, float &out) {
    const std::string *v = Value(ini, key);
    if (v == nullptr) return;
    out = (float)strtod(v->c_str(), nullptr);
}

void ReadBool(const Reader &ini, const char *key, bool &out) { ini.get_bool_value(key, out); }

// Texts lose control characters and double quotes at both ends; spaces stay.
void ReadText(const Reader &ini, const char *key, std::string &out) {
    const std::string *v = Value(ini, key);
    if (v == nullptr) return;
    auto strip = [](char c) { return (unsigned char)c <= 0x1f || c == '"'; };
    size_t b = 0, e = v->size();
    while (b < e && strip((*v)[b])) ++b;
    while (e > b && strip((*v)[e - 1])) --e;
    out = v->substr(b, e - b);
}

}  // namespace

void CAE_Config::Read(const char *configuration) {
    Reader ini;
    OpenSection(ini, configuration, "CAE");
    ReadInt(ini, "nMicNum", nMicNum);
    ReadInt(ini, "nRefNum", nRefNum);
    ReadInt(ini, "nOutNum", nOutNum);
    ReadInt(ini, "nChiefBeam", nChiefBeam);
    ReadFloat(ini, "nMicDist", nMicDist);
}

void AEC_Config::Read(const char *configuration) {
    Reader ini;
    OpenSection(ini, configuration, "AEC");
    ReadBool(ini, "aec_on", aec_on);
    ReadInt(ini, "aec_level", aec_level);
    ReadInt(ini, "aec_fft_size", aec_fft_size);
    ReadBool(ini, "aec_debug", aec_debug);
    ReadText(ini, "aec_coef", aec_coef);
}

void DER_Config::Read(const char *configuration) {
    Reader ini;
    OpenSection(ini, configuration, "DER");
    ReadBool(ini, "der_on", der_on);
    ReadBool(ini, "der_debug", der_debug);
    ReadInt(ini, "nOrder", nOrder);
}

int MLP_Config::Init(const char *configuration) {
    Reader ini;
    OpenSection(ini, configuration, "MLP");
    ReadBool(ini, "aes_on", aes_on);
    ReadBool(ini, "aes_debug", aes_debug);
    ReadText(ini, "aes_model", aes_model);
    ReadBool(ini, "aes_use_key_bias", aes_use_key_bias);
    ReadInt(ini, "aes_freq_dim", aes_freq_dim);
    ReadInt(ini, "aes_out_num", aes_out_num);
    ReadText(ini, "partiiton_model", partiiton_model);
    ReadText(ini, "select_model", select_model);
    ReadBool(ini, "td_on", td_on);
    ReadText(ini, "td_model", td_model);
    return 0;
}

void DELAY_Config::Read(const char *configuration) {
    Reader ini;
    OpenSection(ini, configuration, "DELAY");
    ReadBool(ini, "delay_on", delay_on);
}

void POST_Config::Read(const char *configuration) {
    Reader ini;
    OpenSection(ini, configuration, "POST");
    ReadBool(ini, "post_on", post_on);
    ReadBool(ini, "post_debug", post_debug);
}

void AGC_Config::Read(const char *configuration) {
    Reader ini;
    OpenSection(ini, configuration, "AGC");
    ReadBool(ini, "agc_on", agc_on);
    ReadBool(ini, "agc_debug", agc_debug);
}

void CAEReadConfig(const char *configuration, CAE_Config *cae, AEC_Config *aec, DER_Config *der, MLP_Config *mlp,
                   DELAY_Config *delay, POST_Config *post, AGC_Config *agc) {
    configuration = UsableConfiguration(configuration);
    if (configuration == nullptr) return;
    if (cae != nullptr) cae->Read(configuration);
    if (aec != nullptr) aec->Read(configuration);
    if (der != nullptr) der->Read(configuration);
    if (mlp != nullptr) mlp->Init(configuration);
    if (delay != nullptr) delay->Read(configuration);
    if (post != nullptr) post->Read(configuration);
    if (agc != nullptr) agc->Read(configuration);
}

namespace {

bool IntOutside(const char *key, int value, int lo, int hi) {
    if (value >= lo && value <= hi) return false;
    CAE_CONFIG_ERROR("configuration key %s = %d is out of range (%d..%d), the engine is not created", key, value, lo,
                     hi);
    return true;
}

// Values that would overrun a buffer or break the geometry: the first one is named.
bool Refused(const CAE_Config &cae, const AEC_Config &aec) {
    if (IntOutside("nRefNum", cae.nRefNum, kCaeMinRefNum, kCaeMaxRefNum) ||
        IntOutside("nChiefBeam", cae.nChiefBeam, kCaeMinChiefBeam, kCaeMaxChiefBeam))
        return true;
    // Written so that NaN fails too.
    if (!(cae.nMicDist >= kCaeMinMicDist && cae.nMicDist <= kCaeMaxMicDist)) {
        CAE_CONFIG_ERROR(
            "configuration key nMicDist = %g is out of range (%g..%g m), the engine is "
            "not created",
            (double)cae.nMicDist, (double)kCaeMinMicDist, (double)kCaeMaxMicDist);
        return true;
    }
    if (aec.aec_on && aec.aec_fft_size != kCaeAecFftSize) {
        CAE_CONFIG_ERROR(
            "configuration key aec_fft_size = %d is out of range (%d while aec_on), the "
            "engine is not created",
            aec.aec_fft_size, kCaeAecFftSize);
        return true;
    }
    return false;
}

// A stored file keeps starting its engine when a value the engine replaces anyway is odd;
// the owner learns which value was not taken.
void WarnReplaced(const char *key, int value, const char *range, int used) {
    CAE_CONFIG_WARN("configuration key %s = %d is out of range (%s), %d is used", key, value, range, used);
}

void WarnIfOutside(const char *key, int value, int lo, int hi, int used) {
    if (value >= lo && value <= hi) return;
    char range[32];
    std::snprintf(range, sizeof range, "%d..%d", lo, hi);
    WarnReplaced(key, value, range, used);
}

}  // namespace

int CAECheckConfig(const CAE_Config *cae, const AEC_Config *aec, const DER_Config *der, const MLP_Config *mlp) {
    if (cae == nullptr || aec == nullptr) return CAE_ERR_INVALID_PARAM;
    if (Refused(*cae, *aec)) return CAE_ERR_INIT;
    WarnIfOutside("nMicNum", cae->nMicNum, kCaeMinMicNum, kCaeMaxMicNum, kCaeBuiltMicNum);
    WarnIfOutside("nOutNum", cae->nOutNum, kCaeMinOutNum, kCaeMaxOutNum, kCaeBuiltOutNum);
    // Without the canceller its level is never looked at, nor replaced.
    if (aec->aec_on) WarnIfOutside("aec_level", aec->aec_level, kCaeMinAecLevel, kCaeMaxAecLevel, kCaeAecLevelFallback);
    if (der != nullptr) WarnIfOutside("nOrder", der->nOrder, kCaeMinDerOrder, kCaeMaxDerOrder, kCaeDerOrderFallback);
    if (mlp != nullptr && mlp->aes_freq_dim != kCaeAesFreqDimLow && mlp->aes_freq_dim != kCaeAesFreqDimHigh) {
        char range[32];
        std::snprintf(range, sizeof range, "%d or %d", kCaeAesFreqDimLow, kCaeAesFreqDimHigh);
        WarnReplaced("aes_freq_dim", mlp->aes_freq_dim, range, kCaeBuiltAesFreqDim);
    }
    return CAE_SUCCESS;
}
