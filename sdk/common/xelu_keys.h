// The member names and fixed values of the SDK's block, request, result and log parameters, spelled
// once for every unit, and the table that turns the SDK's long member names into the short names the
// cloud service reads. The texts are part of the wire format: never change them.
#pragma once

#include <string>
#include <utility>

namespace xelu {
namespace keys {

// Block and request parameters.
inline const std::string DTS = "dts";
inline const std::string DATA_STATUS = "data_status";
inline const std::string DATA_TYPE = "data_type";
inline const std::string DATA_FORMAT = "data_format";
// Like the other long names in RENAME_TABLE, this one gives way to its short partner: the request
// tests set data_encoding and expect dte, with data_encoding gone.
inline const std::string DATA_ENCODING = "data_encoding";
inline const std::string DATA_SOURCE = "data_source";
inline const std::string DTYPE = "dtype";
inline const std::string DTF = "dtf";
inline const std::string DTE = "dte";
inline const std::string DSRC = "dsrc";
inline const std::string STMID = "stmid";
inline const std::string STREAM_ID = "stream_id";
inline const std::string ASSOCIATE_ID = "associate_id";
inline const std::string ASID = "asid";
inline const std::string CLIENT_TIMESTAMP = "client_timestamp";
inline const std::string CTIMESTAMP = "ctimestamp";
inline const std::string EVENT_ID = "event_id";
inline const std::string EVID = "evid";
inline const std::string FRAME_SIZE = "frame_size";
// Holds the request parameters as JSON text. PARAMS_JSON names the same content as an object, and
// the event test expects both to be equal.
inline const std::string PARAMS = "params";
inline const std::string PARAMS_JSON = "params_json";
// Also JSON text. For an audio block it gathers cnt_id, dtf, dte and a frame size where there is
// one, but args already in a block are kept as they are.
inline const std::string ARGS = "args";
// In a block or request the value is the base64 of the section's JSON text, so it cannot be parsed
// as JSON directly.
inline const std::string USERPARAMS = "userparams";
inline const std::string DATA = "data";
inline const std::string CNT_ID = "cnt_id";
inline const std::string SUB = "sub";
inline const std::string SID = "sid";
inline const std::string DES = "des";
inline const std::string CONTEXT = "context";
inline const std::string SDK_SUPPORT = "sdk_support";
// Event and state are nested below this member, so the event wakeup ends up as status.event.name.
inline const std::string STATUS = "status";
inline const std::string EVENT = "event";
inline const std::string STATE = "state";
inline const std::string LAST_STATE = "last_state";
inline const std::string OPERATION = "operation";
inline const std::string SOURCE = "source";
inline const std::string EVENT_ONLY = "event_only";
inline const std::string NAME = "name";
inline const std::string WAKE_ID = "wake_id";
inline const std::string LOCATION_LNG = "rzt.lng";
inline const std::string LOCATION_LAT = "rzt.lat";
inline const std::string PREP_TIME = "prep_time";
inline const std::string CONFIDENCE = "confidence";
// Spelled without an underscore, unlike the value re_wakeup in EVENT_REWAKEUP; the two are not
// interchangeable.
inline const std::string REWAKEUP = "rewakeup";
inline const std::string OUT_VAD_EOS = "out_vad_eos";
inline const std::string BLOCK_DETECT_TIME = "block_detect_time";
inline const std::string UNCOMPRESS_BLOCK_LEN = "uncompress_block_len";
// JSON text whose appid or uid, where present, is replaced by the login value when a request is
// built.
inline const std::string PERS_PARAM = "pers_param";
inline const std::string SYNC_DTYPE = "sync_dtype";
inline const std::string CSID = "csid";
inline const std::string ID_NAME = "id_name";
inline const std::string ID_VALUE = "id_value";
inline const std::string REC_USER_DATA = "rec_user_data";
// On the last result this gives the number of results in the stream: with 3, the stream is
// complete at the third addition, even if the last one came second.
inline const std::string RSTID = "rstid";
// The stream test takes 1 and true as last, 0 as not last and an array as no mark at all.
inline const std::string LRST = "lrst";
inline const std::string SCENE = "scene";
inline const std::string APPID = "appid";
inline const std::string UID = "uid";
inline const std::string ENCRYPT_KEY = "encrypt_key";
inline const std::string SAMPLE_RATE = "sample_rate";
inline const std::string INTERACT_MODE = "interact_mode";
// JSON text that contains IAT_PARAMS, which is JSON text again, so a change to the inner member
// means parsing and writing both levels.
inline const std::string ATTACHPARAMS = "attachparams";
inline const std::string IAT_PARAMS = "iat_params";
inline const std::string EOS = "eos";
inline const std::string VGAP = "vgap";

// Registration.
inline const std::string CMD = "cmd";
inline const std::string LGI_PARAMS = "lgi_params";
inline const std::string KEY = "key";
inline const std::string CVER = "cver";
inline const std::string USR = "usr";
inline const std::string PWD = "pwd";
inline const std::string MAC = "mac";
inline const std::string AUTH_ID = "auth_id";
inline const std::string APP_NAME = "app.name";
inline const std::string APP_PATH = "app.path";
inline const std::string UNIQUE_ID = "unique_id";
inline const std::string OPENUDID = "openudid";
inline const std::string IMEI = "imei";
// The system information is stored under this dotted name, while registration sends the value as
// IMEI.
inline const std::string OS_IMEI = "os.imei";
// Registration leaves this out even when it is among the stored system information.
inline const std::string HEART_INFO = "heart_info";
inline const std::string CHID = "chid";
inline const std::string OS_SYS = "os_sys";
inline const std::string DEV_LANG = "dev_lang";
inline const std::string SDK_VER = "sdk_ver";
inline const std::string PROT_TYPE = "prot_type";
inline const std::string VER_TYPE = "ver_type";

// Values.
inline const std::string SUB_IAT = "iat";
inline const std::string SUB_NLP = "nlp";
inline const std::string SUB_ASR = "asr";
inline const std::string SUB_TPP = "tpp";
inline const std::string SUB_TTS = "tts";
inline const std::string TYPE_AUDIO = "audio";
inline const std::string TYPE_TEXT = "text";
inline const std::string TYPE_RAW_AUDIO = "raw_audio";
// The text null, not a JSON null, so it has to be written and compared as a string.
inline const std::string TYPE_NULL = "null";
inline const std::string TYPE_SYNC = "sync";
// The sample rate follows directly, so 16000 gives audio/L16;rate=16000.
inline const std::string AUDIO_FORMAT_PREFIX = "audio/L16;rate=";
inline const std::string ENC_RAW = "raw";
inline const std::string ENC_SPEEX = "speex";
// A dte value may carry a number after a semicolon, such as speex-wb;10 or speex-wb;7, so
// comparing the whole value with this name would not match.
inline const std::string ENC_SPEEX_WB = "speex-wb";
inline const std::string ENC_OPUS = "opus";
inline const std::string ENC_OPUS_WB = "opus-wb";
inline const std::string ENC_ICO = "ico";
inline const std::string SOURCE_USER = "user";
inline const std::string SOURCE_SDK = "sdk";
inline const std::string WAKEUP_OFF = "off";
inline const std::string WAKEUP_IVW = "ivw";
inline const std::string WAKEUP_CAE = "cae";
inline const std::string ENGINE_CLOUD = "cloud";
inline const std::string ENGINE_LOCAL = "local";
inline const std::string ENGINE_MIXED = "mixed";
// A text block with this scene gets its userparams only when the request is built, not when the
// block is filled.
inline const std::string SCENE_TTS = "CORVANE.tts";
inline const std::string ENCODING_UTF8 = "utf-8";
inline const std::string RESULT_TYPE_JSON = "json";
inline const std::string INTENT = "intent";
inline const std::string SERVICE = "service";
inline const std::string EVENT_WAKEUP = "wakeup";
inline const std::string EVENT_REWAKEUP = "re_wakeup";
inline const std::string INTERACT_CONTINUOUS = "continuous";
inline const std::string PROT_PB = "pb";
inline const std::string LANG_CPP = "cpp";

// Local recognition, logging and configuration.
inline const std::string ENGINE_TYPE = "engine_type";
inline const std::string TEXT_ENCODING = "text_encoding";
inline const std::string RESULT_TYPE = "result_type";
inline const std::string LOCAL_GRAMMAR = "local_grammar";
inline const std::string GRAMMAR_LIST = "grammar_list";
inline const std::string VAD_ENABLE = "vad_enable";
inline const std::string AUDIO_SOURCE = "audio_source";
inline const std::string ASR_RES_PATH = "asr_res_path";
inline const std::string ASR_THRESHOLD = "asr_threshold";
inline const std::string REQUEST_AUDIO_FOCUS = "request_audio_focus";
inline const std::string GRM_BUILD_PATH = "grm_build_path";
inline const std::string THRESHOLD = "threshold";
inline const std::string ASR_NOMATCH_ERROR = "asr_nomatch_error";
inline const std::string MIC_TYPE = "mic_type";
inline const std::string SESSINFO_FILE_NUM = "sessinfo_file_num";
inline const std::string SESSINFO_FILE_SIZE = "sessinfo_file_size";
inline const std::string LOG_SID = "log_sid";
inline const std::string LOG_PATH = "log_path";
inline const std::string LOG_INDEX = "log_index";
inline const std::string LOG_DATA = "log_data";
inline const std::string LOG_RESULT = "log_result";
inline const std::string SEND_TIME = "send_time";
inline const std::string INI_SECTION_XELU = "xelu";
inline const std::string HOST = "host";
inline const std::string DEF_HOST = "def_host";
inline const std::string SSB_MT = "ssb_mt";

// Configuration sections.
inline const std::string SECTION_LOGIN = "login";
inline const std::string SECTION_GLOBAL = "global";
inline const std::string SECTION_SPEECH = "speech";
inline const std::string SECTION_VAD = "vad";
inline const std::string SECTION_USERPARAMS = "userparams";
inline const std::string SECTION_AUDIOPARAMS = "audioparams";
// Unlike audioparams, which goes into each audio block, this section's members go into the next
// audio block only.
inline const std::string SECTION_TMP_AUDIOPARAMS = "tmp_audioparams";
// Same text as ATTACHPARAMS: this one names a configuration section, the other a block member.
inline const std::string SECTION_ATTACHPARAMS = "attachparams";
inline const std::string CLOUD_VAD_EOS = "cloud_vad_eos";
inline const std::string CLOUD_VAD_GAP = "cloud_vad_gap";

using KeyPair = std::pair<std::string, std::string>;
// Has to match the initializer list below: more pairs would not compile, and fewer would leave
// pairs of empty strings at the end of the table. The table copies the name strings when it is
// initialized, so they must stay defined above it.
constexpr int RENAME_PAIR_COUNT = 9;
// Long name, short name; applied in this order.
inline const KeyPair RENAME_TABLE[RENAME_PAIR_COUNT] = {
    {DATA_STATUS, DTS},  {DATA_TYPE, DTYPE}, {DATA_FORMAT, DTF},   {DATA_ENCODING, DTE},
    {DATA_SOURCE, DSRC}, {STREAM_ID, STMID}, {ASSOCIATE_ID, ASID}, {CLIENT_TIMESTAMP, CTIMESTAMP},
    {EVENT_ID, EVID},
};

}  // namespace keys
}  // namespace xelu
