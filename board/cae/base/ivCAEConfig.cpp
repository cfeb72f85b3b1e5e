// Reading of the array engine's configuration records, one section at a time,
// and the range check applied before creation sizes anything from them.
#include "ivCAEConfig.h"

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>

#include "ini_section.h"
#include "ivCAETypes.h"

namespace {

typedef sp::ini_section<char, sp::cfgu_null, sp::cfgh_null> Reader;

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

void CAEReadConfig(const char *configuration, CAE_Config *cae, AEC_Config *aec,
                   DER_Config *der, MLP_Config *mlp, DELAY_Config *delay,
                   POST_Config *post, AGC_Config *agc) {
    if (cae != nullptr) cae->Read(configuration);
    if (aec != nullptr) aec->Read(configuration);
    if (der != nullptr) der->Read(configuration);
    if (mlp != nullptr) mlp->Init(configuration);
    if (delay != nullptr) delay->Read(configuration);
    if (post != nullptr) post->Read(configuration);
    if (agc != nullptr) agc->Read(configuration);
}

int CAECheckConfig(const CAE_Config *cae, const AEC_Config *aec) {
    if (cae == nullptr || aec == nullptr) return CAE_ERR_INVALID_PARAM;
    if (cae->nRefNum < kCaeMinRefNum || cae->nRefNum > kCaeMaxRefNum) return CAE_ERR_INIT;
    if (cae->nChiefBeam < kCaeMinChiefBeam || cae->nChiefBeam > kCaeMaxChiefBeam)
        return CAE_ERR_INIT;
    if (aec->aec_on && aec->aec_fft_size != kCaeAecFftSize) return CAE_ERR_INIT;
    return CAE_SUCCESS;
}
