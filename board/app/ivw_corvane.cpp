// Wake-word adapter. The engine is reached only through its manager and instance interfaces; every
// resource is read from the board files into memory and handed over as bytes, and only from a
// regular file of a bounded size: a folder, FIFO or device in a file's place, or a size that reads as
// 4 GiB, is refused with a line that names it, as is every resource the engine refuses. Without the
// wake-word engine in the build (CORVANE_WITH_WAKEUP 0) the adapter refuses every request.
#include "ivw_corvane.h"

#include "algorithm.h"
#include "board_files.h"
#include "board_log.h"
#include "global.h"
#include "log_fold.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#if CORVANE_WITH_WAKEUP
#include "res_errors.h"
#include "wivw_api.h"
#endif

ivw_manager_handle_t* gpIvwHandle = nullptr;

namespace {

constexpr int kStartResId[IVW_RES_COUNT] = {100, 200, 300, 400, 500};
constexpr const char* kResType[IVW_RES_COUNT] = {"IVW_MLP", "IVW_FILLER", "IVW_KEYWORD", "IVW_GRAM", "IVW_CONTENT"};
enum { kResMlp = 0, kResFiller = 1, kResKeyword = 2, kResGram = 3, kResContent = 4 };
constexpr int kBaseResCount = 3;  // model, filler and keyword: what instances start with
constexpr int kFirstKeywordId = 600;
constexpr int kFirstContentId = 2500;
constexpr int kSamplesPerMs = 16;
constexpr int kSamplesPerFrame = 512;
constexpr uint32_t kLongKeywordMs = 2000;
constexpr uint32_t kLongKeywordFrames = 62;
constexpr char kMlpFile[] = "mlp.bin";
constexpr char kFillerFile[] = "filler.txt";
constexpr char kKeywordFile[] = "keyword.irf";
constexpr char kKeywordTempFile[] = "keyword.irf.tmp";
constexpr char kGramFile[] = "gram.bin";
// The engine's settings file: wIvwInitialize reads it from the working folder when given no path.
constexpr char kSettingsFile[] = "./ivw_g.cfg";
constexpr int kPathSize = 512;
// The largest wake-word resource the board loads: the shipped ones are well under 1 MiB, and the
// board cannot spare more for one file (a length read from anything but a regular file, such as a
// folder's 0xFFFFFFFF, must never become an allocation).
constexpr off_t kMaxResourceBytes = 32 << 20;
// The largest settings file the engine is given (the shipped one has a few lines).
constexpr off_t kMaxSettingsBytes = 1 << 20;
// What follows when a resource cannot be loaded, for its error line.
constexpr char kNoWake[] = "the daemon does not wake";
constexpr char kNoChange[] = "the wake word is not changed";

}  // namespace

extern "C" int ivw_next_res_ids(int lastResId, int* pKeywordId, int* pContentId) {
    if (pKeywordId == nullptr || pContentId == nullptr) return -1;
    if (lastResId == kStartResId[kResKeyword] && *pKeywordId < kFirstKeywordId) {
        *pKeywordId = kFirstKeywordId;
        *pContentId = kFirstContentId;
        return 0;
    }
    if (lastResId >= IVW_LAST_RES_ID_LIMIT || *pKeywordId >= IVW_LAST_RES_ID_LIMIT) return -1;
    *pKeywordId += 1;
    *pContentId += 1;
    return 0;
}

// The wake-up result lands in the instance's record; the 64-bit sum keeps a keyword that ends
// late in a long run from wrapping into a wrong frame number.
extern "C" int IvwCallBackWakeup(void* pUserParam, const char* param) {
    ivw_handle_t* handle = static_cast<ivw_handle_t*>(pUserParam);
    if (handle == nullptr || param == nullptr) return -1;
    cJSON* root = cJSON_Parse(param);
    if (root == nullptr) {
        printf("JSON parse failed!\n");
        return -1;
    }
    int ret = -1;
    cJSON* rlt = cJSON_GetObjectItemCaseSensitive(root, "rlt");
    cJSON* first = (rlt != nullptr) ? cJSON_GetArrayItem(rlt, 0) : nullptr;
    cJSON* item = nullptr;
    if (rlt == nullptr) {
        BOARD_LOG_ERROR("JSON parse failed!\n");
    } else if (first == nullptr) {
        BOARD_LOG_ERROR("JSONArray parse failed!\n");
    } else if ((item = cJSON_GetObjectItemCaseSensitive(first, "istart")) == nullptr) {
        BOARD_LOG_ERROR("Get istart from JSON failed!\n");
    } else {
        handle->uStart = static_cast<uint32_t>(cJSON_IsNumber(item) ? item->valueint : 0) * 10u;
        if ((item = cJSON_GetObjectItemCaseSensitive(first, "iduration")) == nullptr) {
            BOARD_LOG_ERROR("Get iduration from JSON failed!\n");
        } else {
            handle->uduration = static_cast<uint32_t>(cJSON_IsNumber(item) ? item->valueint : 0) * 10u;
            if ((item = cJSON_GetObjectItemCaseSensitive(first, "ncm")) == nullptr) {
                BOARD_LOG_ERROR("Get ncm from JSON failed!\n");
            } else {
                handle->nScore = static_cast<int16_t>(cJSON_IsNumber(item) ? item->valueint : 0);
                item = cJSON_GetObjectItemCaseSensitive(first, "keyword");
                if (!cJSON_IsString(item) || item->valuestring == nullptr) {
                    BOARD_LOG_ERROR("Get keyword from JSON failed.\n");
                } else {
                    // A text longer than the record is cut before a character, not inside one.
                    size_t n = strnlen(item->valuestring, sizeof(handle->sKeyword));
                    if (n == sizeof(handle->sKeyword)) {
                        n = sizeof(handle->sKeyword) - 1;
                        while (n > 0 && (static_cast<unsigned char>(item->valuestring[n]) & 0xC0) == 0x80) --n;
                    }
                    memcpy(handle->sKeyword, item->valuestring, n);
                    handle->sKeyword[n] = '\0';
                    ret = 0;
                }
            }
        }
    }
    cJSON_Delete(root);
    if (ret != 0) return ret;

    handle->DoaLenWakeUp = (handle->uduration > kLongKeywordMs) ? kLongKeywordFrames
                                                                : handle->uduration * kSamplesPerMs / kSamplesPerFrame;
    const uint64_t endMs = static_cast<uint64_t>(handle->uStart) + handle->uduration;
    handle->DoaLenKickOff = static_cast<uint32_t>(endMs * kSamplesPerMs / kSamplesPerFrame);
    BOARD_LOG_DEBUG("doa wakeup:%d, kickoff:%d\n", static_cast<int>(handle->DoaLenWakeUp),
                    static_cast<int>(handle->DoaLenKickOff));
    handle->isWakeup = 1;
    handle->energy_kickoff = 0;
    BOARD_LOG_INFO("handle = %p,   wakeup result:%s\n", static_cast<void*>(handle), param);
    BOARD_LOG_INFO("start:%u, duration:%u, score:%d, keyword:%s", handle->uStart, handle->uduration,
                   static_cast<int>(handle->nScore), handle->sKeyword);
    return 0;
}

extern "C" int ivw_reset(ivw_handle_t* handle) {
    (void)handle;
    return 0;
}

#if CORVANE_WITH_WAKEUP

namespace {

// Keyword ids in use (protocol receive thread, and ivw_init before the pipeline threads start).
int nLastResID = 0;
int nLastResID1 = 0;
// ivw_init loaded the acoustic model, the filler and the keyword (pipeline start-up only).
bool bBaseResourcesLoaded = false;
std::string szPath_content_0 = IVW_DEFAULT_CONTENT;

void PrintFailed(const char* step) { printf("%s Failed!\n", step); }

// Control characters have no place in a keyword text; 0x01 is also what an escaped NUL of the
// request becomes (request_json.h).
bool HasControlCharacter(const char* text, unsigned char* pFound) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p) {
        if (*p < 0x20 || *p == 0x7F) {
            *pFound = *p;
            return true;
        }
    }
    return false;
}

std::string BoardPath(const char* name) {
    char path[kPathSize];
    if (board_system_path(path, sizeof(path), name) < 0) return std::string();
    return path;
}

// A refused write repeats on every frame of every beam while it lasts (instances that never started
// for want of resources): folded (wake-word thread only).
LogFold g_writeFailed("wIvwWrite Failed!");

uint64_t NowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void PrintFolded(const std::string& text) {
    if (!text.empty()) printf("%s\n", text.c_str());
}

// Names at start-up each board file the wake-word engine needs that is not there to read.
void ReportMissingResources() {
    for (const char* name : {kMlpFile, kFillerFile, kKeywordFile, kGramFile}) {
        const std::string path = BoardPath(name);
        if (access(path.c_str(), R_OK) == 0) continue;
        if (strcmp(name, kGramFile) == 0)
            BOARD_LOG_ERROR("wake-word resource %s is missing: the wake word cannot be changed", path.c_str());
        else
            BOARD_LOG_ERROR("wake-word resource %s is missing: the daemon does not wake", path.c_str());
    }
}

const char* FileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "no regular file";
}

// A board file read whole, or what is wrong with it.
struct BoardFile {
    std::vector<unsigned char> bytes;
    std::string sProblem;  // empty when the bytes are the file's
    bool bMissing = false;
};

// Reads a board file that is a regular file of 1 to kMaxResourceBytes bytes. The kind and size are
// those of the file opened (not of whatever the name pointed to a moment before), and the open does
// not wait for a writer when a FIFO stands in the file's place.
BoardFile ReadBoardFile(const std::string& path) {
    BoardFile f;
    char problem[160];
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        f.bMissing = (errno == ENOENT);
        snprintf(problem, sizeof(problem), f.bMissing ? "is missing" : "cannot be opened (%s)", strerror(errno));
        f.sProblem = problem;
        return f;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        snprintf(problem, sizeof(problem), "cannot be examined (%s)", strerror(errno));
    } else if (!S_ISREG(st.st_mode)) {
        snprintf(problem, sizeof(problem), "is %s, not a regular file", FileKind(st.st_mode));
    } else if (st.st_size == 0) {
        snprintf(problem, sizeof(problem), "is empty");
    } else if (st.st_size > kMaxResourceBytes) {
        snprintf(problem, sizeof(problem), "holds %lld bytes, more than the %lld a wake-word resource may hold",
                 static_cast<long long>(st.st_size), static_cast<long long>(kMaxResourceBytes));
    } else {
        problem[0] = '\0';
        f.bytes.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        while (got < f.bytes.size()) {
            ssize_t n = read(fd, f.bytes.data() + got, f.bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                snprintf(problem, sizeof(problem), "cannot be read (%s)", strerror(errno));
                break;
            }
            if (n == 0) {
                snprintf(problem, sizeof(problem), "ended after %zu of its %zu bytes", got, f.bytes.size());
                break;
            }
            got += static_cast<size_t>(n);
        }
    }
    close(fd);
    f.sProblem = problem;
    if (!f.sProblem.empty()) f.bytes.clear();
    return f;
}

IVW_RES_SET MakeKey(int index) {
    IVW_RES_SET key;
    memset(&key, 0, sizeof(key));
    key.nResID = kStartResId[index];
    snprintf(key.szType, sizeof(key.szType), "%s", kResType[index]);
    return key;
}

// Hands a board file's bytes to the engine as the resource `key`: the engine's result; -1 when
// there is no manager or the file is no resource to hand over (missing, no regular file, empty or
// too large), which is not offered to the engine. Every failure but a missing file at start-up
// (named there already) gets an error line that names the file, what is wrong with it and what
// follows (`effect`).
int AddBoardFile(const IVW_RES_SET& key, const std::string& path, const BoardFile& file, const char* effect,
                 bool bMissingNamed) {
    if (!file.sProblem.empty()) {
        if (!(file.bMissing && bMissingNamed))
            BOARD_LOG_ERROR("wake-word resource %s %s: %s", path.c_str(), file.sProblem.c_str(), effect);
        return -1;
    }
    if (gpIvwHandle == nullptr || gpIvwHandle->pMgr == nullptr) return -1;
    int r = gpIvwHandle->pMgr->wIvwResourceAdd(key, file.bytes.data(), IVW_RES_LOCATION_MEM,
                                               static_cast<unsigned int>(file.bytes.size()), nullptr, 0, 0);
    if (r != 0) BOARD_LOG_ERROR("wake-word resource %s %s (%d): %s", path.c_str(), res_mgr_error_text(r), r, effect);
    return r;
}

int AddFileResource(const IVW_RES_SET& key, const std::string& path, const char* effect, bool bMissingNamed) {
    return AddBoardFile(key, path, ReadBoardFile(path), effect, bMissingNamed);
}

// Names the engine's settings file when it is missing or unusable. False when it must not be read
// at all: the engine's reader would wait for ever on a FIFO there.
bool CheckSettingsFile() {
    struct stat st;
    if (stat(kSettingsFile, &st) != 0) {
        if (errno == ENOENT)
            BOARD_LOG_ERROR(
                "wake-word engine settings %s are missing: the engine runs on its built-in settings, "
                "which the board's resources may not suit",
                kSettingsFile);
        else
            BOARD_LOG_ERROR("wake-word engine settings %s cannot be examined (%s)", kSettingsFile, strerror(errno));
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        BOARD_LOG_ERROR("wake-word engine settings %s are %s, not a regular file: the wake-word engine is not started",
                        kSettingsFile, FileKind(st.st_mode));
        return false;
    }
    // The engine's reader takes a line whole, however long.
    if (st.st_size > kMaxSettingsBytes) {
        BOARD_LOG_ERROR(
            "wake-word engine settings %s hold %lld bytes, more than the %lld engine settings may hold: "
            "the wake-word engine is not started",
            kSettingsFile, static_cast<long long>(st.st_size), static_cast<long long>(kMaxSettingsBytes));
        return false;
    }
    if (access(kSettingsFile, R_OK) != 0) {
        BOARD_LOG_ERROR("wake-word engine settings %s cannot be read (%s): the engine runs on its built-in settings",
                        kSettingsFile, strerror(errno));
    } else if (st.st_size == 0) {
        BOARD_LOG_ERROR("wake-word engine settings %s are empty: the engine runs on its built-in settings",
                        kSettingsFile);
    }
    return true;
}

// Starts every instance with the keys; the first refusal, or 0. An instance already running
// refuses with WIVW_ERROR_ALREADY_START and keeps what it runs.
int StartInstances(ivw_handle_t* handles, int count, const IVW_RES_SET* keys, int nKeys) {
    int first = 0;
    for (int i = 0; i < count; ++i) {
        if (handles[i].hIvwInst == nullptr) continue;
        int r = handles[i].hIvwInst->wIvwStart(keys, nKeys);
        // A started instance counts its audio (keyword starts and ends) from 0 again.
        if (r == 0) handles[i].isReset = 1;
        if (r != 0 && first == 0) first = r;
    }
    return first;
}

void StopInstances(ivw_handle_t* handles, int count) {
    for (int i = 0; i < count; ++i) {
        if (handles[i].hIvwInst != nullptr) handles[i].hIvwInst->wIvwStop();
    }
}

// Makes a crash after the write leave either the old or the new file, whole.
int SyncFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int r = fsync(fd);
    close(fd);
    return r;
}

}  // namespace

extern "C" int ivw_init(void) {
    ivw_manager_handle_t* h = static_cast<ivw_manager_handle_t*>(calloc(1, sizeof(ivw_manager_handle_t)));
    if (h == nullptr) {
        BOARD_LOG_ERROR("malloc error");
        return -1;
    }
    for (int i = 0; i < IVW_RES_COUNT; ++i) h->resSet[i] = MakeKey(i);
    free(gpIvwHandle);
    gpIvwHandle = h;
    bBaseResourcesLoaded = false;

    ReportMissingResources();
    if (!CheckSettingsFile()) {
        PrintFailed("wIvwInitialize");
        return -1;
    }
    int r = wIvwInitialize(&h->pMgr, nullptr);
    if (r != 0 || h->pMgr == nullptr) {
        PrintFailed("wIvwInitialize");
        h->pMgr = nullptr;
        return -1;
    }
    const std::string mlp = BoardPath(kMlpFile);
    const BoardFile mlpFile = ReadBoardFile(mlp);
    BOARD_LOG_INFO("read %s size:%d", mlp.c_str(), static_cast<int>(mlpFile.bytes.size()));
    r = AddBoardFile(h->resSet[kResMlp], mlp, mlpFile, kNoWake, true);
    BOARD_LOG_INFO("wIvwResourceAdd ret:%d", r);
    if (r != 0) {
        PrintFailed("wIvwResourceAdd");
        return -1;
    }
    r = AddFileResource(h->resSet[kResFiller], BoardPath(kFillerFile), kNoWake, true);
    BOARD_LOG_INFO("wIvwResourceAdd szPath_filler ret:%d", r);
    if (r != 0) {
        PrintFailed("wIvwResourceAdd");
        return -1;
    }
    r = AddFileResource(h->resSet[kResKeyword], BoardPath(kKeywordFile), kNoWake, true);
    BOARD_LOG_INFO("wIvwResourceAdd szPath_keyword ret:%d", r);
    if (r != 0) {
        PrintFailed("wIvwResourceAdd");
        return -1;
    }
    nLastResID = h->resSet[kResKeyword].nResID;
    nLastResID1 = h->resSet[kResContent].nResID;
    szPath_content_0 = IVW_DEFAULT_CONTENT;
    bBaseResourcesLoaded = true;

    char version[IVW_RESULT_BUF_SIZE] = {0};
    r = h->pMgr->wIvwGetParam("engine_version", version, sizeof(version));
    version[sizeof(version) - 1] = '\0';
    BOARD_LOG_INFO("wIvwGetParam engine_version pRlt:%s, ret:%d", version, r);
    BOARD_LOG_INFO("wIvwResourceAdd wIvwStart ret:%d", r);
    return 0;
}

extern "C" int create_ivw_handle(ivw_handle_t* handle, const char* handleNmae) {
    if (handle == nullptr || gpIvwHandle == nullptr || gpIvwHandle->pMgr == nullptr) return -1;
    int r = gpIvwHandle->pMgr->wIvwCreate(&handle->hIvwInst);
    if (r != 0 || handle->hIvwInst == nullptr) {
        PrintFailed("wIvwCreate_");
        handle->hIvwInst = nullptr;
        return -1;
    }
    BOARD_LOG_INFO("wIvwResourceAdd wIvwCreate ret:%d", r);
    r = handle->hIvwInst->wIvwRegisterCallBacks("func_wake_up", IvwCallBackWakeup, handle);
    if (r != 0) {
        PrintFailed("wIvwInitialize_");
        return -1;
    }
    BOARD_LOG_INFO("wIvwResourceAdd wIvwRegisterCallBacks ret:%d", r);
    if (handleNmae != nullptr) handle->hIvwInst->wIvwSetParameter("wivw_param_sid", handleNmae);
    r = handle->hIvwInst->wIvwStart(gpIvwHandle->resSet, kBaseResCount);
    if (r != 0) {
        PrintFailed("wIvwStart");
        // With every resource loaded, what is left to blame is how the settings read them.
        if (bBaseResourcesLoaded)
            BOARD_LOG_ERROR(
                "wake-word instance %s does not start on %s, %s and %s (%d): the engine settings %s do "
                "not suit them; the daemon does not wake",
                handleNmae != nullptr ? handleNmae : "", kMlpFile, kFillerFile, kKeywordFile, r, kSettingsFile);
        return -1;
    }
    BOARD_LOG_INFO("wIvwResourceAdd wIvwStart ret:%d", r);
    return 0;
}

extern "C" int ivw_write(ivw_handle_t* handle, const char* buffer, int buffer_size) {
    if (handle == nullptr || handle->hIvwInst == nullptr || buffer == nullptr || buffer_size < 0) return -1;
    char result[IVW_RESULT_BUF_SIZE];
    int ret = 0;
    for (int pos = 0; pos < buffer_size; pos += IVW_CHUNK_BYTES) {
        int n = buffer_size - pos < IVW_CHUNK_BYTES ? buffer_size - pos : IVW_CHUNK_BYTES;
        if (handle->hIvwInst->wIvwWrite(buffer + pos, n, IVW_WRITE_CONTINUE) != 0) {
            PrintFolded(g_writeFailed.Occurred(NowMs()));
            return -1;
        }
        int len = 0;
        ret = handle->hIvwInst->wIvwGetResult("rlt_wake_up", result, sizeof(result), len);
    }
    if (g_writeFailed.Owed()) PrintFolded(g_writeFailed.Recovered(NowMs()));
    return ret;
}

extern "C" int ivw_waive_word_tests(ivw_handle_t* handle, int waive) {
    if (handle == nullptr || handle->hIvwInst == nullptr) return -1;
    const int r = handle->hIvwInst->wIvwSetParameter(WIVW_PARAM_WAIVE_WORD_TESTS, waive != 0 ? "1" : "0");
    if (r != 0)
        BOARD_LOG_ERROR("the wake word's word tests were not %s: %d", waive != 0 ? "waived" : "applied again", r);
    return r == 0 ? 0 : -1;
}

extern "C" int ivw_uninit(void) {
    if (gpIvwHandle == nullptr || gpIvwHandle->pMgr == nullptr) return -1;
    for (int i = kResMlp; i <= kResKeyword; ++i) {
        if (gpIvwHandle->pMgr->wIvwResourceDelete(gpIvwHandle->resSet[i]) != 0) {
            PrintFailed("wIvwResourceDelete_");
            return -1;
        }
    }
    if (wIvwUninitialize(gpIvwHandle->pMgr) != 0) {
        PrintFailed("wIvwUninitialize");
        return -1;
    }
    free(gpIvwHandle);
    gpIvwHandle = nullptr;
    return 0;
}

// The new keyword is compiled from its text, written beside keyword.irf, loaded, and only once the
// instances run on it does the file take keyword.irf's place. Any refusal on the way unloads what
// this change loaded and restarts the instances on the keyword they had.
extern "C" int update_ivw_instances(const char* szPath_content_new, ivw_handle_t* handles, int count,
                                    pthread_mutex_t* stopMutex) {
    if (szPath_content_new == nullptr || handles == nullptr || stopMutex == nullptr || count < 0) return -1;
    BOARD_LOG_INFO("update_ivw enter");
    unsigned char control = 0;
    if (HasControlCharacter(szPath_content_new, &control)) {
        BOARD_LOG_ERROR("keyword text refused: it holds the control character 0x%02X%s", control,
                        control == 0x01 ? " (or an escaped NUL)" : "");
        return -1;
    }
    szPath_content_0 = szPath_content_new;
    if (gpIvwHandle == nullptr || gpIvwHandle->pMgr == nullptr) return -1;
    IvwInterface* mgr = gpIvwHandle->pMgr;
    IVW_RES_SET* resSet = gpIvwHandle->resSet;

    if (ivw_next_res_ids(nLastResID, &resSet[kResKeyword].nResID, &resSet[kResContent].nResID) != 0) {
        BOARD_LOG_INFO("can't update keyword nLastResID=%d", nLastResID);
        return -1;
    }
    // What the instances run on now, to go back to when the change fails.
    IVW_RES_SET previous[IVW_RES_COUNT];
    memcpy(previous, resSet, sizeof(previous));
    previous[kResKeyword].nResID = nLastResID;
    previous[kResContent].nResID = nLastResID1;
    const int nPrevious = (nLastResID == kStartResId[kResKeyword]) ? kBaseResCount : IVW_RES_COUNT;

    const std::string keywordPath = BoardPath(kKeywordFile);
    const std::string tempPath = BoardPath(kKeywordTempFile);
    bool bContentAdded = false;
    bool bKeywordAdded = false;
    bool bStartedNew = false;
    int r = 0;

    pthread_mutex_lock(stopMutex);
    for (int i = 0; i < count && r == 0; ++i) {
        BOARD_LOG_INFO("wIvwStop stop");
        if (handles[i].hIvwInst == nullptr || handles[i].hIvwInst->wIvwStop() != 0) {
            PrintFailed("wIvwStop_");
            r = -1;
        }
    }
    pthread_mutex_unlock(stopMutex);

    if (r == 0) {
        const std::string gramPath = BoardPath(kGramFile);
        r = AddFileResource(resSet[kResGram], gramPath, kNoChange, false);
        BOARD_LOG_INFO("wIvwResourceAdd %s ret:%d", gramPath.c_str(), r);
        if (r != 0) PrintFailed("wIvwResourceAdd");
    }
    if (r == 0) {
        const int size = static_cast<int>(szPath_content_0.size()) + 1;
        BOARD_LOG_INFO("szPath_content_0 %s size=%d", szPath_content_0.c_str(), size);
        r = mgr->wIvwResourceAdd(resSet[kResContent], szPath_content_0.c_str(), IVW_RES_LOCATION_MEM,
                                 static_cast<unsigned int>(size), &resSet[kResGram], 1, 0);
        BOARD_LOG_INFO("wIvwResourceAdd %s ret:%d", szPath_content_0.c_str(), r);
        if (r != 0) PrintFailed("wIvwResourceAdd");
        bContentAdded = (r == 0);
    }
    if (r == 0) {
        std::vector<char> saved(IVW_SAVE_BUF_SIZE);
        unsigned int nLenResSvae = 0;
        r = mgr->wIvwResourceSave(resSet[kResContent], saved.data(), IVW_SAVE_BUF_SIZE, nLenResSvae);
        BOARD_LOG_INFO("wIvwResourceSave %s ret:%d, nLenResSvae = %d", keywordPath.c_str(), r,
                       static_cast<int>(nLenResSvae));
        if (r == 0 && nLenResSvae > IVW_SAVE_BUF_SIZE) r = -1;
        if (r != 0) {
            PrintFailed("wIvwResourceSave");
        } else if (save_file_new(tempPath.c_str(), saved.data(), nLenResSvae) != 0 || SyncFile(tempPath) != 0) {
            BOARD_LOG_ERROR("write %s fail", tempPath.c_str());
            r = -1;
        }
    }
    if (r == 0) {
        r = AddFileResource(resSet[kResKeyword], tempPath, kNoChange, false);
        BOARD_LOG_INFO("wIvwResourceAdd szPath_keyword_new ret:%d", r);
        if (r != 0) PrintFailed("wIvwResourceAdd");
        bKeywordAdded = (r == 0);
    }
    if (r == 0) {
        pthread_mutex_lock(stopMutex);
        BOARD_LOG_INFO("wIvwStop start nLastResID=%d, nLastResID=%d", resSet[kResKeyword].nResID,
                       resSet[kResContent].nResID);
        bStartedNew = true;
        r = StartInstances(handles, count, resSet, IVW_RES_COUNT);
        if (r != 0) PrintFailed("wIvwStart");
        pthread_mutex_unlock(stopMutex);
    }
    if (r == 0 && rename(tempPath.c_str(), keywordPath.c_str()) != 0) {
        BOARD_LOG_ERROR("rename %s to %s fail", tempPath.c_str(), keywordPath.c_str());
        r = -1;
    }
    if (r == 0) {
        nLastResID = resSet[kResKeyword].nResID;
        nLastResID1 = resSet[kResContent].nResID;
        return 0;
    }

    pthread_mutex_lock(stopMutex);
    if (bStartedNew) StopInstances(handles, count);
    // Only changes that took effect use up ids: with nothing of this one left loaded, the next change
    // takes the same ids again. A resource that could not be unloaded keeps its id taken.
    bool bLeftLoaded = false;
    if (bKeywordAdded && mgr->wIvwResourceDelete(resSet[kResKeyword]) != 0) bLeftLoaded = true;
    if (bContentAdded && mgr->wIvwResourceDelete(resSet[kResContent]) != 0) bLeftLoaded = true;
    if (!bLeftLoaded) {
        resSet[kResKeyword].nResID = previous[kResKeyword].nResID;
        resSet[kResContent].nResID = previous[kResContent].nResID;
    }
    unlink(tempPath.c_str());
    BOARD_LOG_INFO("wIvwStop start nLastResID=%d, nLastResID=%d", previous[kResKeyword].nResID,
                   previous[kResContent].nResID);
    StartInstances(handles, count, previous, nPrevious);
    pthread_mutex_unlock(stopMutex);
    return -1;
}

extern "C" int update_ivw(const char* szPath_content_new) {
    st_algorithm_handle* pipeline = g_pHandle.load();
    if (pipeline == nullptr) {
        BOARD_LOG_ERROR("update_ivw: the pipeline is not running");
        return -1;
    }
    return update_ivw_instances(szPath_content_new, pipeline->ivw_handle, IVW_INSTANCE_COUNT,
                                &pipeline->ivw_write_stop_mutex);
}

#else  // !CORVANE_WITH_WAKEUP

extern "C" int ivw_init(void) { return -1; }

extern "C" int create_ivw_handle(ivw_handle_t* handle, const char* handleNmae) {
    (void)handle;
    (void)handleNmae;
    return -1;
}

extern "C" int ivw_write(ivw_handle_t* handle, const char* buffer, int buffer_size) {
    (void)handle;
    (void)buffer;
    (void)buffer_size;
    return -1;
}

extern "C" int ivw_waive_word_tests(ivw_handle_t* handle, int waive) {
    (void)handle;
    (void)waive;
    return -1;
}

extern "C" int ivw_uninit(void) { return -1; }

extern "C" int update_ivw_instances(const char* szPath_content_new, ivw_handle_t* handles, int count,
                                    pthread_mutex_t* stopMutex) {
    (void)szPath_content_new;
    (void)handles;
    (void)count;
    (void)stopMutex;
    BOARD_LOG_ERROR("update_ivw: this daemon is built without the wake-word engine");
    return -1;
}

extern "C" int update_ivw(const char* szPath_content_new) {
    return update_ivw_instances(szPath_content_new, nullptr, 0, nullptr);
}

#endif  // CORVANE_WITH_WAKEUP
