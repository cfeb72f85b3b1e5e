/* asr_demo: recognises the speech of one audio file (16 kHz, 16-bit mono) against a BNF grammar with
 * the local engine of the speech-client library: logs in, builds the grammar, feeds the file through
 * the recognizer glue and hands back the collected result text. deal_with is the entry the
 * voice-command demo calls once per recorded command.
 *
 * Contract: one deal_with at a time per process (the result buffer and the path copies are the
 * module's). The application id comes from the shared global APPID of micbridge.h (the sample's
 * own default when it is null). The returned whole_content points into the module's result
 * buffer, valid until the next deal_with. */
#ifndef CORVANE_ASR_DEMO_H
#define CORVANE_ASR_DEMO_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ASR_DEMO_DEFAULT_APPID "a7c3f08b"
#define ASR_FAIL_REASON_SIZE 32

typedef struct Recognise_Result {
    bool whether_recognised;
    char* whole_content;                    /* the result text, or " " when there is none */
    char fail_reason[ASR_FAIL_REASON_SIZE]; /* why not recognised; one ideographic space when recognised */
} Recognise_Result;

/* Filled by the engine's build callback, from the library's thread: read and written atomically. */
typedef struct grammar_build_state {
    int build_fini; /* 1 once the engine has called back */
    int errcode;
    char grammar_id[32];
} grammar_build_state;

/* How long deal_with waits for the engine's build callback before it gives up with
 * "build_grammar_error" (milliseconds). */
extern int grammar_build_wait_ms;

Recognise_Result deal_with(const char* audio_file, const char* asr_res_path, const char* grm_build_path,
                           const char* grm_file, const char* lex_name);
/* 0, or the code of the first step that failed (file, memory, recognizer); the result buffer is
 * cleared first, so a failed run leaves no earlier session's text behind. */
int run_asr(grammar_build_state* udata, const char* audio_file);
int build_grammar(grammar_build_state* udata);
int build_grm_cb(int ecode, const char* info, void* udata);

/* The notifier handed to the recognizer glue. */
void on_result(const char* result, bool is_last);
void on_speech_begin(void);
void on_speech_end(int reason);

/* The result buffer: its text ("" when none) and its size in bytes (4096 to start with). */
const char* asr_result_text(void);
int asr_result_buffer_size(void);

#ifdef __cplusplus
}
#endif

#endif
