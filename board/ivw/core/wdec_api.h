/* The keyword decoder module as the engine core reaches it: wIvwDecInitialize makes the decoder
 * factory (kept in IVW::pGlobalDecMgr), the factory makes decoder instances, and an instance is
 * started with its resource list, fed score frames and polled for results. The module implements
 * these; the engine core reaches the two functions only through the variables of ivw_modules.h.
 * 0 on success unless said otherwise. Threads: as the feature module (wfea_api.h). */
#ifndef IVW_WDEC_API_H
#define IVW_WDEC_API_H

#include <map>
#include <string>

#include "wfea_api.h"

#define WDEC_ERROR_ALREADY_START 30002 /* the decoder runs */
#define WDEC_ERROR_RES_NUM 30003       /* fewer than two keyword and filler entries */
#define WDEC_ERROR_RES_LIST 30004      /* a graph without its net, too many keywords, an unknown kind */
#define WDEC_ERROR_NULL_BUFFER 30007   /* null buffer */

/* One entry of the decoder list: a bound resource's loaded structure, its kind ("IVW_KEYWORD",
 * "IVW_SPEECH", "IVW_FILLER", "IVW_CONTENT", "WFST_NET", "RES_MAP") and the caller's number (not set
 * for "WFST_NET" and "RES_MAP"). */
typedef struct tagDecResSet {
    void* pData;
    char szType[IVW_SET_TYPE_SIZE];
    int nResID;
} tagDecResSet;

/* Result kinds a decoder is polled for. */
enum DecRltType {
    DEC_RLT_WARM_UP = 0,
    DEC_RLT_WAKE_UP = 1,
    DEC_RLT_LOG_PCM = 2,
    DEC_RLT_PRE_WAKEUP = 3,
    DEC_RLT_FA = 4
};

/* A decoder instance. */
class DecInst {
public:
    virtual ~DecInst() {}
    /* Starts with the decoder list (at most 17 entries are read). */
    virtual int wDecStart(tagDecResSet* list, int count) = 0;
    virtual int wDecStop() = 0;
    /* Keys beginning "wdec_param_", "wdec_param_sid" and "wdec_param_keyword_score". */
    virtual int wDecSetParameter(const char* key, const char* value) = 0;
    virtual int wDecGetParameter(const char* key, char* buffer, int size) = 0;
    /* Decodes one score frame of dim values (0: as many as the start was told). */
    virtual int wDecProcessFrame(const short* frame, int flag) = 0;
    /* When a result of the type is pending, writes it as NUL-terminated JSON of at most size - 1
     * characters and returns non-zero; offset is added to the frame positions it reports. A result
     * whose text does not fit is dropped whole (0, an empty buffer), never handed out cut. */
    virtual int wDecGetCallBackResult(int offset, DecRltType type, char* buffer, int size) = 0;
    /* Finishes decoding at the end of the audio. */
    virtual int wDecFlush() = 0;
    /* Clears the search state; full also clears the count of decoded frames. */
    virtual int wDecReset(int full) = 0;
    /* Writes the decoder's final state text; 30007 for a null buffer. */
    virtual int wDecGetResult(char* buffer, int size) = 0;
    /* The number of values in each score frame (the scorer's output count), given before a start so
     * that the start can refuse keywords and fillers that read past it; 0 leaves it unknown. */
    virtual int wDecSetScoreDim(int) { return 0; }
};

/* The decoder factory. */
class DecInterface {
public:
    virtual int wDecCreate(DecInst** out) = 0;
    virtual int wDecDestroy(DecInst* inst) = 0;
    virtual ~DecInterface() {}
};

namespace IVW {

/* The decoder's resource kinds. */
enum WDEC_RES_TYPE {
    IVW_MAP = 0,
    IVW_FILLER = 1,
    IVW_KEYWORD = 2,
    IVW_SPEECH = 3,
    IVW_CONTENT = 4,
    WFST_NET = 5,
    RES_MAP = 6,
    IVW_UNDEFINE = 7
};

/* The decoder module's resource-name map, one per process: wIvwDecInitialize fills it, the resource
 * loaders read it. */
class DecResParserSingleton {
public:
    static DecResParserSingleton& get_inst();
    /* The kind of a name; IVW_UNDEFINE (logged) for a name not in the map. */
    WDEC_RES_TYPE parser(const char* name);

    std::map<std::string, WDEC_RES_TYPE> res_map_;
};

}  // namespace IVW

/* Reads [dec], fills the resource-name map, makes the factory and stores it through out. */
int wIvwDecInitialize(DecInterface** out, const char* path);
/* Deletes the factory (null allowed) and empties the map. */
int wIvwDecUninitialize(DecInterface* factory);

#endif
