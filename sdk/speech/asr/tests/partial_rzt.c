/* A librzt.so that lacks QISRUpdateLexicon, for the tests of a library with a call missing. Every
 * call it has aborts the process: the SDK must not use an incomplete library at all. */
#include <stdlib.h>

#include "rzt_speech_client.h"

int KTWLogin(const char* user, const char* password, const char* params) {
    (void)user, (void)password, (void)params;
    abort();
}
int KTWLogout(void) { abort(); }
const char* QISRSessionBegin(const char* grammarList, const char* params, int* errorCode) {
    (void)grammarList, (void)params, (void)errorCode;
    abort();
}
int QISRRegisterNotify(const char* sessionID, qisr_result_ntf_handler rsltCb, qisr_status_ntf_handler statusCb,
                       qisr_error_ntf_handler errCb, void* userData) {
    (void)sessionID, (void)rsltCb, (void)statusCb, (void)errCb, (void)userData;
    abort();
}
int QISRAudioWrite(const char* sessionID, const void* waveData, unsigned int waveLen, int audioStatus, int* epStatus,
                   int* recogStatus) {
    (void)sessionID, (void)waveData, (void)waveLen, (void)audioStatus, (void)epStatus, (void)recogStatus;
    abort();
}
int QISRSessionEnd(const char* sessionID, const char* hints) {
    (void)sessionID, (void)hints;
    abort();
}
int QISRBuildGrammar(const char* grammarType, const char* grammarContent, unsigned int grammarLength,
                     const char* params, GrammarCallBack callback, void* userData) {
    (void)grammarType, (void)grammarContent, (void)grammarLength, (void)params, (void)callback, (void)userData;
    abort();
}
