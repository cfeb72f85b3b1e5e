/* The grammar-recognition sample: login, grammar build, one file through the recognizer glue. */
#include "asr_demo.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "micbridge.h"
#include "rzt_speech_client.h"
#include "speech_recognizer.h"

// Recognizes one audio file against a grammar. deal_with stores the paths, logs in, has
// build_grammar pass the grammar text to the engine and polls until build_grm_cb publishes the
// grammar id; run_asr then feeds the file to a session whose notifier gathers the text in
// g_result. Paths and text are process-wide, so calls of deal_with must not overlap. The text in a
// returned result is borrowed from g_result and lasts only until the next run clears it.
#define SAMPLE_RATE_16K 16000
#define PATH_SIZE 120
#define LEX_NAME_SIZE 20
#define PARAMS_SIZE 1024
#define RESULT_STEP 4096
#define PIECE_BYTES 6400 /* 200 ms of 16 kHz 16-bit audio */
#define BUILD_POLL_MS 300
/* One ideographic space (U+3000): the fail reason of a recognised file. */
#define IDEOGRAPHIC_SPACE "\xe3\x80\x80"

int grammar_build_wait_ms = 10000;

static char asr_res_path[PATH_SIZE];
static char grm_build_path[PATH_SIZE];
static char grm_file[PATH_SIZE];
static char lex_name[LEX_NAME_SIZE];
/* The texts of the latest session that started listening; written by the notifier, which runs
 * on the thread that feeds the glue (deal_with's). */
static char* g_result = NULL;
// Allocated size of g_result, terminator included; while g_result is null, the size its first
// allocation starts from.
static int g_buffersize = RESULT_STEP;

/* A build state the engine was given; one whose callback never came within the bound stays on the
 * abandoned list for ever, since the engine may still write into it. Only deal_with's thread
 * touches the list. */
typedef struct build_holder {
    grammar_build_state state; /* first: the engine's user data points at the holder */
    struct build_holder* next;
} build_holder;
static build_holder* g_abandoned = NULL;

// Null becomes an empty string and longer text is cut to size - 1 bytes, so a 120-byte path buffer
// keeps at most 119.
static void copy_bounded(char* dst, size_t size, const char* src) { snprintf(dst, size, "%s", src != NULL ? src : ""); }

const char* asr_result_text(void) { return g_result != NULL ? g_result : ""; }
int asr_result_buffer_size(void) { return g_buffersize; }

static void clear_result(void) {
    free(g_result);
    g_result = NULL;
    g_buffersize = RESULT_STEP;
    // whole_result may still point at the text just freed, so it moves to a literal.
    whole_result = " ";
}

void on_result(const char* result, bool is_last) {
    (void)is_last;
    if (result == NULL) return;
    // Room left beside the terminator: 4000 bytes of text in a 4096-byte buffer leave 95, so a
    // 100-byte piece makes the buffer grow to 8192.
    size_t left = (size_t)g_buffersize - 1 - (g_result != NULL ? strlen(g_result) : 0);
    size_t size = strlen(result);
    if (g_result == NULL || left < size) {
        int grown = g_buffersize;
        while ((size_t)grown - 1 - (g_result != NULL ? strlen(g_result) : 0) < size) grown += RESULT_STEP;
        // The new address goes into its own pointer, so a failed realloc loses only this piece and
        // keeps the text gathered so far.
        char* more = (char*)realloc(g_result, (size_t)grown);
        if (more == NULL) {
            printf("mem alloc failed\n");
            return;
        }
        // A first allocation is uninitialized, and strncat needs a terminated string to append to.
        if (g_result == NULL) more[0] = '\0';
        g_result = more;
        g_buffersize = grown;
    }
    strncat(g_result, result, size);
    // Set again after each append because realloc may have moved the buffer.
    whole_result = g_result;
}

void on_speech_begin(void) {
    free(g_result);
    g_buffersize = RESULT_STEP;
    // Zeroed memory reads as empty text. If the allocation fails, g_result is null and on_result
    // allocates when the first text comes.
    g_result = (char*)calloc(1, (size_t)g_buffersize);
    printf(">>>>>正在识别\n");
}

void on_speech_end(int reason) {
    if (reason == 0)
        printf("\nSpeaking done ");
    else
        printf("\nRecognizer error %d\n", reason);
}

int build_grm_cb(int ecode, const char* info, void* udata) {
    grammar_build_state* state = (grammar_build_state*)udata;
    if (state != NULL) {
        if (ecode == 0 && info != NULL) copy_bounded(state->grammar_id, 31, info);
        __atomic_store_n(&state->errcode, ecode, __ATOMIC_RELAXED);
        // This release store pairs with the acquire load in wait_for_build: a waiter that sees 1
        // also sees the id and the error code. It has to stay the last write to the state.
        __atomic_store_n(&state->build_fini, 1, __ATOMIC_RELEASE);
    }
    if (ecode != 0 || info == NULL) printf("构建语法失败！%d\n", ecode);
    return -1;
}

// A return of 0 means only that the engine took the build on; its outcome arrives through
// build_grm_cb. The state behind udata must therefore stay allocated until that callback has run.
int build_grammar(grammar_build_state* udata) {
    FILE* grm = fopen(grm_file, "rb");
    if (grm == NULL) {
        printf("打开\"%s\"文件失败！[%s]\n", grm_file, strerror(errno));
        return -1;
    }
    fseek(grm, 0, SEEK_END);
    long size = ftell(grm);
    fseek(grm, 0, SEEK_SET);
    // A failed ftell gives -1, which never reaches malloc and ends in the allocation failure
    // below.
    char* content = size >= 0 ? (char*)malloc((size_t)size + 1) : NULL;
    if (content == NULL) {
        printf("内存分配失败!\n");
        fclose(grm);
        return -1;
    }
    // The count actually read places the terminator and is also the length given to the engine, so
    // the two agree after a short read.
    size_t got = fread(content, 1, (size_t)size, grm);
    content[got] = '\0';
    fclose(grm);

    char params[PARAMS_SIZE];
    snprintf(params, sizeof(params),
             "engine_type = local, \t\tasr_res_path = %s, sample_rate = %d, \t\tgrm_build_path = %s, ", asr_res_path,
             SAMPLE_RATE_16K, grm_build_path);
    int ret = QISRBuildGrammar("bnf", content, (unsigned int)got, params, build_grm_cb, udata);
    free(content);
    return ret;
}

/* Reads the whole file; null with *code set on failure. */
static char* read_audio(const char* path, long* size, int* code) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) {
        printf("\nopen [%s] failed! \n", path);
        *code = -1;
        return NULL;
    }
    fseek(f, 0, SEEK_END);
    *size = ftell(f);
    fseek(f, 0, SEEK_SET);
    // The extra byte keeps an empty file from asking for malloc(0), which may return null and
    // would pass for lack of memory.
    char* data = *size >= 0 ? (char*)malloc((size_t)*size + 1) : NULL;
    if (data == NULL) {
        printf("\nout of memory! \n");
        fclose(f);
        *code = E_SR_NOMEM;
        return NULL;
    }
    if (fread(data, 1, (size_t)*size, f) != (size_t)*size) {
        printf("\nread [%s] error!\n", path);
        free(data);
        fclose(f);
        *code = -1;
        return NULL;
    }
    fclose(f);
    return data;
}

// Returns 0 or the code of the first step that failed, and leaves the recognized text in g_result.
// udata must hold the id of a finished build, since it goes into the session parameters.
int run_asr(grammar_build_state* udata, const char* audio_file) {
    clear_result();
    char params[PARAMS_SIZE];
    snprintf(params, sizeof(params),
             "engine_type = local, \t\tasr_res_path = %s, sample_rate = %d, \t\tgrm_build_path = %s, local_grammar = "
             "%s, \t\tresult_type = xml, result_encoding = UTF-8, ",
             asr_res_path, SAMPLE_RATE_16K, grm_build_path, udata != NULL ? udata->grammar_id : "");
    long size = 0;
    int code = 0;
    char* data = read_audio(audio_file, &size, &code);
    if (data == NULL) return code;

    const recognizer_notifier notifier = {on_result, on_speech_begin, on_speech_end};
    recognizer_session asr;
    // Tells the cleanup at done whether sr_init succeeded; a session that was not set up must not
    // be stopped or released.
    int inited = 0;
    int ret = sr_init(&asr, params, SR_USER, &notifier);
    if (ret != 0) {
        printf("speech recognizer init failed : %d\n", ret);
        code = ret;
        goto done;
    }
    inited = 1;
    ret = sr_start_listening(&asr);
    if (ret != 0) {
        printf("\nsr_start_listening failed! error code:%d\n", ret);
        code = ret;
        goto done;
    }
    long written = 0;
    // 20000 bytes go out as 6400 and 13600, 10000 bytes in one piece, and an empty file writes
    // nothing.
    while (written < size) {
        // A 6400-byte piece ahead of a remainder of at least as much; the rest in one piece.
        long len = (written == 0 && size >= 2 * PIECE_BYTES) ? PIECE_BYTES : size - written;
        ret = sr_write_audio_data(&asr, data + written, (unsigned int)len);
        if (ret != 0) {
            printf("\nwrite audio data failed! error code:%d\n", ret);
            code = ret;
            break;
        }
        written += len;
    }
    // After a failed write, code already holds the error to return, so the checked stop is skipped
    // and only the one at done runs.
    if (code == 0) {
        ret = sr_stop_listening(&asr);
        if (ret != 0) {
            printf("\nsr_stop_listening failed! error code:%d \n", ret);
            code = ret;
        }
    }
done:
    free(data);
    if (inited) {
        // After a normal run this is a second stop. Its result is ignored so that code keeps the
        // first error.
        sr_stop_listening(&asr);
        sr_uninit(&asr);
    }
    return code;
}

/* Waits for the build callback, at most grammar_build_wait_ms; 1 when it came. */
static int wait_for_build(grammar_build_state* state) {
    // The flag is tested before the bound, so a callback during the last sleep still counts. The
    // wait goes in whole steps of 300 ms: a bound of 10000 gives up after 34 sleeps, and a bound
    // of 0 checks once without sleeping.
    for (int waited = 0; !__atomic_load_n(&state->build_fini, __ATOMIC_ACQUIRE); waited += BUILD_POLL_MS) {
        if (waited >= grammar_build_wait_ms) return 0;
        usleep(BUILD_POLL_MS * 1000);
    }
    return 1;
}

// Builds the result of a failed run: whole_content is null, so callers must look at
// whether_recognised before reading it.
static Recognise_Result failed(const char* reason) {
    Recognise_Result r;
    memset(&r, 0, sizeof(r));
    r.whether_recognised = false;
    r.whole_content = NULL;
    copy_bounded(r.fail_reason, sizeof(r.fail_reason), reason);
    return r;
}

Recognise_Result deal_with(const char* audio_file, const char* res_path, const char* build_path,
                           const char* grammar_file, const char* lexicon) {
    copy_bounded(asr_res_path, sizeof(asr_res_path), res_path);
    copy_bounded(grm_build_path, sizeof(grm_build_path), build_path);
    copy_bounded(grm_file, sizeof(grm_file), grammar_file);
    copy_bounded(lex_name, sizeof(lex_name), lexicon);
    clear_result();

    char login_params[PARAMS_SIZE];
    snprintf(login_params, sizeof(login_params), "appid = %s, work_dir = .",
             APPID != NULL ? APPID : ASR_DEMO_DEFAULT_APPID);
    Recognise_Result result;
    if (KTWLogin(NULL, NULL, login_params) != 0) {
        result = failed("login error");
        KTWLogout();
        return result;
    }
    // On the heap, not the stack, because a late callback may write into the state after deal_with
    // has returned.
    build_holder* holder = (build_holder*)calloc(1, sizeof(*holder));
    grammar_build_state* state = holder != NULL ? &holder->state : NULL;
    if (state == NULL || build_grammar(state) != 0) {
        result = failed("build_grammar_error");
    } else if (!wait_for_build(state)) {
        printf("构建语法失败！%d\n", -ETIMEDOUT);
        // The list takes over the holder; setting the local pointer to null turns the free at the
        // end into a no-op, so the engine's pointer stays valid.
        holder->next = g_abandoned;
        g_abandoned = holder;
        holder = NULL;
        result = failed("build_grammar_error");
    } else if (__atomic_load_n(&state->errcode, __ATOMIC_RELAXED) != 0) {
        result = failed("build_grammar_error");
    } else if (run_asr(state, audio_file) != 0) {
        result = failed("recognise_error");
    } else {
        memset(&result, 0, sizeof(result));
        result.whether_recognised = true;
        // Either g_result's own buffer or a literal, so the caller must neither free it nor write
        // to it.
        result.whole_content = (g_result != NULL && g_result[0] != '\0') ? g_result : (char*)" ";
        copy_bounded(result.fail_reason, sizeof(result.fail_reason), IDEOGRAPHIC_SPACE);
    }
    free(holder);
    KTWLogout();
    return result;
}
