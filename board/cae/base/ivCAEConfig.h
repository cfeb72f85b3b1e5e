// Configuration records of the array engine, read from the ini sections "CAE",
// "AEC", "DER", "MLP", "DELAY", "POST" and "AGC" of a file or of the text itself,
// and the check that creation applies before anything is sized from them.
#ifndef IV_CAE_CONFIG_H
#define IV_CAE_CONFIG_H

#include <string>

// CAE settings (section "CAE"); the engine holds them as its member caeConfig.
struct CAE_Config {
    int nMicNum = 2;          // replaced by 6 at engine assembly
    int nRefNum = 2;          // reference channels in each audio frame
    int nOutNum = 3;          // replaced by 3 at engine assembly
    int nChiefBeam = -1;      // -1 (none) or a fixed beam 0..5
    float nMicDist = 0.035f;  // microphone distance from the array centre, m
    void Read(const char *configuration);
};

// Section "AEC".
struct AEC_Config {
    bool aec_on = true;
    int aec_level = 5;
    int aec_fft_size = 512;
    bool aec_debug = false;
    std::string aec_coef;  // empty: no coefficient file
    void Read(const char *configuration);
};

// Section "DER".
struct DER_Config {
    bool der_on = true;
    bool der_debug = false;
    int nOrder = 20;
    void Read(const char *configuration);
};

// Section "MLP".
struct MLP_Config {
    bool aes_on = true;
    bool aes_debug = false;
    std::string aes_model;  // empty: no model file
    bool aes_use_key_bias = true;
    int aes_freq_dim = 256;  // replaced by 512 at engine assembly
    int aes_out_num = 2;
    std::string partiiton_model;
    std::string select_model;
    bool td_on = true;
    std::string td_model;
    // Fills the record from section "MLP" of the file or text; 0.
    int Init(const char *configuration);
};

// Section "DELAY".
struct DELAY_Config {
    bool delay_on = false;
    void Read(const char *configuration);
};

// Section "POST".
struct POST_Config {
    bool post_on = true;
    bool post_debug = false;
    void Read(const char *configuration);
};

// Section "AGC".
struct AGC_Config {
    bool agc_on = false;
    bool agc_debug = false;
    void Read(const char *configuration);
};

// Reads every section in the engine's order: "CAE", "AEC", "DER", "MLP",
// "DELAY", "POST", "AGC". The argument is the path of an existing file that is
// not a directory, or else the configuration text itself. Absent keys and
// empty values keep what the records hold (their defaults after construction).
// A configuration that cannot hold any setting leaves every record as it is and
// says so in an [ERROR] line: a path that cannot be opened or read (an argument
// of one line without '=' that names no readable file is taken for a path), a
// file that is empty or holds NUL bytes, and a file or text without any
// key=value line under a section header.
void CAEReadConfig(const char *configuration, CAE_Config *cae, AEC_Config *aec, DER_Config *der, MLP_Config *mlp,
                   DELAY_Config *delay, POST_Config *post, AGC_Config *agc);

// Ranges of the values that size the engine's buffers and loops, and of the
// physical quantities the other stages are built from. A value outside them
// would overrun a buffer or break the geometry: creation is refused.
constexpr int kCaeMinRefNum = 1;      // the reference gate reads channel 0
constexpr int kCaeMaxRefNum = 2;      // capture frames hold 8 = 6 mics + 2 refs
constexpr int kCaeMinChiefBeam = -1;  // -1: no chief beam
constexpr int kCaeMaxChiefBeam = 5;   // six fixed beams
// Microphone distance from the centre, m: below 1 mm the whole array spans less
// than a twentieth of a sample at 16 kHz and carries no direction; above 1 m it is
// no board's array, and far larger distances overflow the squared pair lengths.
constexpr float kCaeMinMicDist = 0.001f;
constexpr float kCaeMaxMicDist = 1.0f;
constexpr int kCaeAecFftSize = 512;  // the canceller's hop must be the 256-sample hop

// Keys whose value the engine replaces: the assembly builds one array whatever
// the file says, the echo canceller and the dereverberation fall back to a value
// of their own. Values inside these ranges are replaced quietly (a board file
// may hold them); outside, the replacement is announced.
constexpr int kCaeMinMicNum = 2;    // an array has two microphones at least
constexpr int kCaeMaxMicNum = 8;    // capture frames hold 8 channels
constexpr int kCaeBuiltMicNum = 6;  // the six-microphone circle
constexpr int kCaeMinOutNum = 1;
constexpr int kCaeMaxOutNum = 6;  // outputs are chosen among the six fixed beams
constexpr int kCaeBuiltOutNum = 3;
constexpr int kCaeMinAecLevel = 1;  // levels 1..5 choose the echo filter lengths
constexpr int kCaeMaxAecLevel = 5;
constexpr int kCaeAecLevelFallback = 5;
constexpr int kCaeMinDerOrder = 10;  // prediction orders the dereverberator builds
constexpr int kCaeMaxDerOrder = 24;
constexpr int kCaeDerOrderFallback = 20;
constexpr int kCaeAesFreqDimLow = 256;  // the band tables exist for 256 and 512 bins
constexpr int kCaeAesFreqDimHigh = 512;
constexpr int kCaeBuiltAesFreqDim = 512;  // bins of a 1024-point spectrum the network reads

// Checks what creation sizes or indexes from the configuration without replacing
// it: nRefNum 1..2, nChiefBeam -1..5, nMicDist 0.001..1 m and aec_fft_size 512
// when aec_on is set. The first value out of range is named with its key in an
// [ERROR] line and CAE_ERR_INIT (1) is returned. Otherwise each value that the
// engine will replace and that lies outside its range above gets a [WARN] line
// naming the key, the value read and the value used: nMicNum (6), nOutNum (3),
// aec_level (5, when aec_on is set: the canceller is built only then), and, when
// the records are given, nOrder (20) and aes_freq_dim (512); then CAE_SUCCESS (0).
// aes_out_num is read by no stage and is taken as it stands. CAE_ERR_INVALID_PARAM
// (2) for a null CAE or AEC record. The records are not changed.
int CAECheckConfig(const CAE_Config *cae, const AEC_Config *aec, const DER_Config *der = nullptr,
                   const MLP_Config *mlp = nullptr);

#endif  // IV_CAE_CONFIG_H
