/* The engine's settings objects over the ordered parameter table ivw_param_str: CFG_IVW (section
 * [ivw], every key of the normal group, also those of the other modules), CFG_FEA ([fea]),
 * CFG_MLP ([mlp]) and CFG_RES ([res]). CFG_GLOG ([log]) is in log/glog.h. */
#ifndef IVW_CFG_H
#define IVW_CFG_H

#include <string>

#include "cfg_template.h"

/* The normal group, as nested module lists: X(type, key, default). */
#define IVW_CFG_CORE_KEYS(X)                       \
    X(int, wivw_param_normal_none, 0)              \
    X(int, wivw_param_sampleRate, 16000)           \
    X(bool, wivw_param_bDebugOn, false)            \
    X(bool, wivw_param_bVadOn, false)              \
    X(bool, wivw_param_bMd5On, false)              \
    X(bool, wivw_param_bCompare, false)            \
    X(int, wivw_param_mode, 0)                     \
    X(bool, wivw_param_bUseRegisSimulation, false) \
    X(bool, wivw_param_bUseAgc, false)             \
    X(bool, wivw_param_bDumpMlpOut, false)         \
    X(bool, wivw_param_bDumpFtrHtkOut, false)      \
    X(int, wivw_param_mlpDim, 1004)                \
    X(std::string, wivw_param_version, "3.1.2.0")

/* This list is also nested in the wfea list, so a key added here grows ivw_param_str,
   fea_param_str and mlp_param_str together, and their sizes and asserted counts must follow. */
#define IVW_CFG_MLP_KEYS(X)              \
    X(int, wmlp_param_normal_none, 0)    \
    X(int, wmlp_param_mlp_type, 8)       \
    X(bool, wmlp_param_do_softmax, true) \
    X(int, wmlp_param_nframe_stride, 1)  \
    X(int, wmlp_param_normal_count, 0)

/* The wmlp keys come before the closing count key, so they take slots 10 to 14 of this group and
   the closing key takes slot 15. The none and count keys are ordinary int entries that use up a
   slot and become fields like the rest. */
#define IVW_CFG_FEA_KEYS(X)                  \
    X(int, wfea_param_normal_none, 0)        \
    X(bool, wfea_param_isFtrJump, true)      \
    X(int, wfea_param_FtrJumpCnt, 2)         \
    X(int, wfea_param_feaType, 4)            \
    X(bool, wfea_param_isPitch, false)       \
    X(bool, wfea_param_isPCEN, false)        \
    X(bool, wfea_param_isCMNRecursion, true) \
    X(bool, wfea_param_isNoCMN, true)        \
    X(bool, wfea_param_isLogFb, false)       \
    X(bool, wfea_param_isDumpFtr, false)     \
    IVW_CFG_MLP_KEYS(X)                      \
    X(int, wfea_param_normal_count, 0)

/* These keys appear only in the full normal group. The sample rate here is a field separate from
   wivw_param_sampleRate; changing one default leaves the other as it is. */
#define IVW_CFG_VAD_KEYS(X)                    \
    X(int, wvad_param_normal_none, 0)          \
    X(int, wvad_param_sampleRate, 16000)       \
    X(int, wvad_param_nEnergyThreshold, 10)    \
    X(int, wvad_param_nEndGap, 30)             \
    X(bool, wvad_param_isDebugOn, false)       \
    X(bool, wvad_param_isLogVadFileOut, false) \
    X(bool, wvad_param_isLogVadFileIn, false)  \
    X(int, wvad_param_normal_count, 0)

/* 24 keys from the shared list and the closing one, 25 slots in all. */
#define IVW_CFG_DEC_KEYS(X)  \
    IVW_CFG_DEC_TABLE_KEYS(X) \
    X(int, wdec_param_normal_count, 0)

/* The decoder's keys of the engine's table, without the group's closing name: the decoder's own
 * table (board/ivw/dec/cfg_dec.cpp) adds its settings after them. */
#define IVW_CFG_DEC_TABLE_KEYS(X)                            \
    X(int, wdec_param_normal_none, 0)                        \
    X(int, wdec_param_nCmThreshold, 425)                     \
    X(int, wdec_param_nLMPenalty, -1)                        \
    X(bool, wdec_param_bWarmup, false)                       \
    X(bool, wdec_param_bFillerDec, false)                    \
    X(bool, wdec_param_bRegularCM, false)                    \
    X(bool, wdec_param_bOpenAnalysis, false)                 \
    X(float, wdec_param_nLogCM, 0.8f)                        \
    X(int, wdec_param_nLogContinueResetFrame, 50)            \
    X(int, wdec_param_nPreWakeupThresh, 671)                 \
    X(int, wdec_param_nPreWakeupAdvanceScale, 2)             \
    X(int, wdec_param_nContinueFrame, 0)                     \
    X(int, wdec_param_nMinIntervalFrame, 100)                \
    X(int, wdec_param_nMaxIntervalFrame, 500)                \
    X(int, wdec_param_nLThreshContinueFrame, 50)             \
    X(int, wdec_param_speech_door, 800)                      \
    X(int, wdec_param_reset_frame_num, 720000)               \
    X(bool, wdec_param_bDumpDecStateMeanMaxScore, false)     \
    X(int, wdec_param_decConfidenceType, 0)                  \
    X(int, wdec_param_BeamThreshold, 150)                    \
    X(int, wdec_param_HistogramThreshold, 6000)              \
    X(float, wdec_param_keyword_weight, 2.5f)                \
    X(int, wdec_param_nPredictScoreDelta, 5)                 \
    X(std::string, wdec_param_filler_decoder_type, "0grame")

/* Used for CFG_RES and, through the normal group, for CFG_IVW, so both objects start from the same
   defaults. */
#define IVW_CFG_RES_KEYS(X)                      \
    X(int, wres_param_normal_none, 0)            \
    X(bool, wres_param_is_calc_md5, true)        \
    X(bool, wres_param_normal_alphabetic, false) \
    X(bool, wres_param_input_chinese, true)      \
    X(int, wres_param_convert_wav_num, 0)        \
    X(int, wres_param_kernel_size, 3)            \
    X(int, wres_param_pad_size, 1)               \
    X(int, wres_param_normal_count, 0)

#define IVW_CFG_VPR_KEYS(X)                  \
    X(int, wvpr_param_normal_none, 0)        \
    X(float, wvpr_param_vid_threshold, 0.2f) \
    X(bool, wvpr_param_bLogFea, false)       \
    X(bool, wvpr_param_plda, false)          \
    X(bool, wvpr_param_cmn, false)           \
    X(int, wvpr_param_nIvectorType, 0)       \
    X(int, wvpr_param_nCalThread, 1)         \
    X(int, wvpr_param_nPaddingFrame, 0)      \
    X(int, wvpr_param_normal_count, 0)

/* The order here fixes the slots of ivw_param_str: core 0 to 12, wfea with wmlp 13 to 28, wvad 29
   to 36, wdec 37 to 61, wres 62 to 69, wvpr 70 to 78, and the closing key 79. Reordering the lists
   renumbers the keys. */
#define IVW_CFG_NORMAL_KEYS(X) \
    IVW_CFG_CORE_KEYS(X)       \
    IVW_CFG_FEA_KEYS(X)        \
    IVW_CFG_VAD_KEYS(X)        \
    IVW_CFG_DEC_KEYS(X)        \
    IVW_CFG_RES_KEYS(X)        \
    IVW_CFG_VPR_KEYS(X)        \
    X(int, wivw_param_normal_count, 0)

/* The default becomes a member initialiser, so a new object holds usable values before any file is
   read. */
#define IVW_CFG_FIELD(type, key, value) type key = value;
/* Expands only where the names self and v are in scope, as in the visit functions below. */
#define IVW_CFG_VISIT(type, key, value) v(self.key);
/* Written after a 0 it gives a constant expression, 0 +1 +1 and so on, which static_assert can
   check. */
#define IVW_CFG_COUNT(type, key, value) +1

/* The parameter tables: the normal group, then the special group (parameters of running
 * instances, which no settings object holds). */
extern const char* const ivw_param_str[101];
/* The sizes are part of the declarations and must match the definitions: 16 normal and 6 special
   names here, 5 and 3 for the next table, 8 and 2 for the last. */
extern const char* const fea_param_str[22];
extern const char* const mlp_param_str[8];
extern const char* const res_param_str[10];

/* Passes itself to its base as a template argument and offers its table, count, section and path
   as static functions, so no virtual call is needed. Fields, names and visiting order all come
   from one key list; the nth name of the table therefore belongs to the nth visited field. */
class CFG_IVW : public cfg_template<CFG_IVW> {
public:
    IVW_CFG_NORMAL_KEYS(IVW_CFG_FIELD)

    static const char* const* key_table() { return ivw_param_str; }
    /* 80, not the 101 of the whole table: the special names have no field here, and a walk over
       names and fields must end before them. */
    static int normal_count() { return 0 IVW_CFG_NORMAL_KEYS(IVW_CFG_COUNT); }
    static const char* section_name() { return "ivw"; }
    static const char* default_path() { return "./ivw_g.cfg"; }
    /* Self is deduced, so the same function serves const and non-const objects. The visitor is
       called with int, bool, float and std::string fields and must accept each of them. */
    template <class Self, class V>
    static void visit(Self& self, V& v) {
        IVW_CFG_NORMAL_KEYS(IVW_CFG_VISIT)
    }
};

/* Its fields bear the same names as those in CFG_IVW but are separate storage; setting one object
   does not change the other. */
class CFG_FEA : public cfg_template<CFG_FEA> {
public:
    IVW_CFG_FEA_KEYS(IVW_CFG_FIELD)

    static const char* const* key_table() { return fea_param_str; }
    /* 16, the five nested wmlp keys included. */
    static int normal_count() { return 0 IVW_CFG_FEA_KEYS(IVW_CFG_COUNT); }
    static const char* section_name() { return "fea"; }
    static const char* default_path() { return "./ivw_g.cfg"; }
    template <class Self, class V>
    static void visit(Self& self, V& v) {
        IVW_CFG_FEA_KEYS(IVW_CFG_VISIT)
    }
};

/* The smallest group, whose keys are also fields of CFG_FEA and CFG_IVW. */
class CFG_MLP : public cfg_template<CFG_MLP> {
public:
    IVW_CFG_MLP_KEYS(IVW_CFG_FIELD)

    static const char* const* key_table() { return mlp_param_str; }
    static int normal_count() { return 0 IVW_CFG_MLP_KEYS(IVW_CFG_COUNT); }
    static const char* section_name() { return "mlp"; }
    static const char* default_path() { return "./ivw_g.cfg"; }
    template <class Self, class V>
    static void visit(Self& self, V& v) {
        IVW_CFG_MLP_KEYS(IVW_CFG_VISIT)
    }
};

/* Follows the same pattern over the wres keys, with 8 fields against 10 names in its table. */
class CFG_RES : public cfg_template<CFG_RES> {
public:
    IVW_CFG_RES_KEYS(IVW_CFG_FIELD)

    static const char* const* key_table() { return res_param_str; }
    static int normal_count() { return 0 IVW_CFG_RES_KEYS(IVW_CFG_COUNT); }
    static const char* section_name() { return "res"; }
    /* Without the leading "./" this names the same file relative to the working directory, but it
       differs from the other default paths when compared as text. */
    static const char* default_path() { return "ivw_g.cfg"; }
    template <class Self, class V>
    static void visit(Self& self, V& v) {
        IVW_CFG_RES_KEYS(IVW_CFG_VISIT)
    }
};

#endif
