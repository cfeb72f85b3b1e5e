/* The outside speech-client library librzt.so as the SDK calls it: login, grammar build, lexicon
 * update, recognition sessions and wake sessions. The SDK never links the library; it resolves these names with
 * dlsym at run time, and the *Fn types below are the shapes it casts them to. sim/speechclient builds
 * a stand-in with the same names for tests and the demo.
 *
 * Contract the SDK relies on:
 * - Session ids are NUL-terminated texts owned by the library, valid until QISRSessionEnd returns 0.
 * - Every call returns 0 on success; other values are the library's error codes.
 * - Callbacks (results, status, errors, grammar built, lexicon updated) arrive on the library's own
 *   threads, never inside the call that caused them; the pointers they carry are valid for the call.
 * - QISRAudioWrite's audio status: 2 more audio follows, 4 the last write (no bytes). It sets the
 *   end-point status (3: the library found the end of speech) and the recognition status.
 * - Wake sessions take 16-bit PCM at 16 kHz with audio status 2. Their notification callback gets
 *   message 1 with a NUL-terminated JSON text {"bos":ms,"eos":ms} as info (the wake word's begin and
 *   end from the session's first byte), or message 2 with the library's error code as param1. It may
 *   come on the library's own thread or from inside QIVWAudioWrite; it returns 0 when taken.
 * - A caller that registers no callbacks polls QISRGetResult instead (the samples do): the
 *   recognition status is 0 once a result is ready, 2 while none is, 5 once everything has been
 *   handed out. */
#ifndef RZT_SPEECH_CLIENT_H
#define RZT_SPEECH_CLIENT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Audio status of QISRAudioWrite. */
enum { RZT_AUDIO_SAMPLE_FIRST = 1, RZT_AUDIO_SAMPLE_CONTINUE = 2, RZT_AUDIO_SAMPLE_LAST = 4 };
/* End-point status that QISRAudioWrite writes once the library has heard the end of speech. */
enum { RZT_EP_AFTER_SPEECH = 3 };
/* Recognition status: a result is ready, none yet (the caller presets it before QISRAudioWrite),
 * everything handed out. */
enum { RZT_REC_STATUS_SUCCESS = 0, RZT_REC_STATUS_INCOMPLETE = 2, RZT_REC_STATUS_COMPLETE = 5 };

typedef void (*qisr_result_ntf_handler)(const char* sessionID, const char* result, int resultLen, int resultStatus,
                                        void* userData);
typedef void (*qisr_status_ntf_handler)(const char* sessionID, int type, int status, int param1, const void* param2,
                                        void* userData);
typedef void (*qisr_error_ntf_handler)(const char* sessionID, int errorCode, const char* detail, void* userData);
/* info: the grammar id when a build succeeds, a description otherwise (may be null). */
typedef int (*GrammarCallBack)(int errorCode, const char* info, void* userData);
typedef int (*LexiconCallBack)(int errorCode, const char* info, void* userData);

int KTWLogin(const char* user, const char* password, const char* params);
int KTWLogout(void);

/* grammarList may be null. Returns the session id, or null with *errorCode set. */
const char* QISRSessionBegin(const char* grammarList, const char* params, int* errorCode);
int QISRRegisterNotify(const char* sessionID, qisr_result_ntf_handler rsltCb, qisr_status_ntf_handler statusCb,
                       qisr_error_ntf_handler errCb, void* userData);
int QISRAudioWrite(const char* sessionID, const void* waveData, unsigned int waveLen, int audioStatus, int* epStatus,
                   int* recogStatus);
/* The next result text (valid until the next call on the session), or null; *errorCode 0 on success. */
const char* QISRGetResult(const char* sessionID, int* rsltStatus, int waitTime, int* errorCode);
int QISRSessionEnd(const char* sessionID, const char* hints);
int QISRBuildGrammar(const char* grammarType, const char* grammarContent, unsigned int grammarLength,
                     const char* params, GrammarCallBack callback, void* userData);
int QISRUpdateLexicon(const char* lexiconName, const char* lexiconContent, unsigned int lexiconLength,
                      const char* params, LexiconCallBack callback, void* userData);

/* Messages of the wake callback. */
enum { RZT_IVW_MSG_WAKEUP = 1, RZT_IVW_MSG_ERROR = 2 };

typedef int (*ivw_ntf_handler)(const char* sessionID, int msg, int param1, int param2, const void* info,
                               void* userData);

/* grammarList is unused (pass null). Returns the session id, or null with *errorCode set. */
const char* QIVWSessionBegin(const char* grammarList, const char* params, int* errorCode);
int QIVWRegisterNotify(const char* sessionID, ivw_ntf_handler msgProcCb, void* userData);
int QIVWAudioWrite(const char* sessionID, const void* audioData, unsigned int audioLen, int audioStatus);
int QIVWSessionEnd(const char* sessionID, const char* hints);

typedef int (*KTWLoginFn)(const char*, const char*, const char*);
typedef int (*KTWLogoutFn)(void);
typedef const char* (*QIVWSessionBeginFn)(const char*, const char*, int*);
typedef int (*QIVWRegisterNotifyFn)(const char*, ivw_ntf_handler, void*);
typedef int (*QIVWAudioWriteFn)(const char*, const void*, unsigned int, int);
typedef int (*QIVWSessionEndFn)(const char*, const char*);

typedef const char* (*QISRSessionBeginFn)(const char*, const char*, int*);
typedef int (*QISRRegisterNotifyFn)(const char*, qisr_result_ntf_handler, qisr_status_ntf_handler,
                                    qisr_error_ntf_handler, void*);
typedef int (*QISRAudioWriteFn)(const char*, const void*, unsigned int, int, int*, int*);
typedef const char* (*QISRGetResultFn)(const char*, int*, int, int*);
typedef int (*QISRSessionEndFn)(const char*, const char*);
typedef int (*QISRBuildGrammarFn)(const char*, const char*, unsigned int, const char*, GrammarCallBack, void*);
typedef int (*QISRUpdateLexiconFn)(const char*, const char*, unsigned int, const char*, LexiconCallBack, void*);

#ifdef __cplusplus
}
#endif

#endif /* RZT_SPEECH_CLIENT_H */
