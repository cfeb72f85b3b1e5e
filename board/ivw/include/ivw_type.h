/* Public types of the wake-word engine: resource keys, result callbacks, and the manager and
 * instance interfaces through which callers reach the engine after wIvwInitialize. */
#ifndef IVW_TYPE_H
#define IVW_TYPE_H

/* Result codes of the engine's entry points, manager and instances (0 is success). */
#define WIVW_ERROR_NO_MAP 10001             /* a decoding graph was bound without its state map */
#define WIVW_ERROR_NOT_INIT 10002           /* the engine is not initialised */
#define WIVW_ERROR_ALREADY_START 10003      /* the instance is running */
#define WIVW_ERROR_NOT_START 10004          /* the instance is not running */
#define WIVW_ERROR_RES_NOT_FOUND 10005      /* a resource key names nothing loaded, or nothing to list */
#define WIVW_ERROR_INVALID_PARA 10006       /* an argument names nothing the engine knows */
#define WIVW_ERROR_INVALID_PARA_VALUE 10007 /* a value or a length is not acceptable */
#define WIVW_ERROR_NULL_HANDLE 10008        /* a required pointer or handle is null */
#define WIVW_ERROR_BUFFER_SMALL 10009       /* the caller's buffer cannot hold the text and its NUL */
#define WIVW_ERROR_RES_BUSY 10011           /* a shared resource is being rewritten */
#define WIVW_ERROR_NOT_UPDATABLE 10014      /* the resource category cannot be updated */

typedef int ivInt;
typedef char ivChar;
typedef void ivVoid;

/* The one parameter a running instance takes (wIvwSetParameter): "1" skips the keyword's per-word
 * tests, as while the board's loudspeaker plays; "0" applies them again. A stopped instance refuses
 * it (WIVW_ERROR_NOT_START) and starts again with the tests applied. */
#define WIVW_PARAM_WAIVE_WORD_TESTS "wdec_param_waive_word_tests"

/* Flags of IvwInstBase::wIvwWrite. */
#define IVW_WRITE_CONTINUE 0
#define IVW_WRITE_STOP 1

/* Length of a resource category name, its NUL included. */
#define IVW_RES_TYPE_SIZE 16

/* The key of one resource: the caller's number and its category ("IVW_MLP", "IVW_FILLER",
 * "IVW_KEYWORD", "IVW_GRAM", "IVW_CONTENT", ...). */
typedef struct IVW_RES_SET {
    int nResID;
    char szType[IVW_RES_TYPE_SIZE];
} IVW_RES_SET;

/* What the data argument of a resource addition is. */
typedef enum IVW_RES_LOCATION {
    IVW_RES_LOCATION_FILE = 0, /* a file path */
    IVW_RES_LOCATION_MEM = 1,  /* the resource bytes */
    IVW_RES_LOCATION_NONE = 2
} IVW_RES_LOCATION;

/* Result callback of an instance: the registered user pointer and a NUL-terminated JSON text. */
typedef int (*PIVWCallBack)(void* pUserParam, const char* pText);

/* One wake-word recogniser (made by IvwInterface::wIvwCreate). Operations of one instance must not
 * run concurrently; callbacks run inside wIvwWrite and wIvwStop, on the calling thread. Texts handed
 * to callbacks stay valid only during the call. Destroying a running instance stops it first. */
class IvwInstBase {
public:
    virtual ~IvwInstBase() {}
    /* Sets an instance parameter ("wivw_param_sid", "wivw_param_mode", a module key); refused while
     * the instance runs. Settings keys last until the next stop. */
    virtual int wIvwSetParameter(const char* pParam, const char* pValue) = 0;
    /* Reads an instance parameter as text into pValue (nSize bytes, NUL included). */
    virtual int wIvwGetParameter(const char* pParam, char* pValue, int nSize) = 0;
    /* Takes the text waiting in a result slot ("rlt_wake_up") into pRlt (nLen bytes); its length to
     * len. An empty slot gives "" and 0; a buffer that cannot hold the text and its NUL gives
     * WIVW_ERROR_BUFFER_SMALL and the text stays waiting. Each result is handed out once. */
    virtual int wIvwGetResult(const char* pRltType, char* pRlt, int nLen, int& len) = 0;
    /* Installs the callback of a kind ("func_wake_up") with the user pointer handed back to it. */
    virtual int wIvwRegisterCallBacks(const char* pFuncType, PIVWCallBack pFunc, void* pUserParam) = 0;
    /* Restores the default callback of a kind; the user pointer stays. */
    virtual int wIvwUnRegisterCallBacks(const char* pFuncType) = 0;
    /* Starts the instance with the resources of the given keys (at most the first 18). The
     * resources stay referenced, and the rewritable ones read-locked, until the stop. */
    virtual int wIvwStart(const IVW_RES_SET* pResSet, int nRes) = 0;
    /* Ends the audio, delivers the end results, stops the modules and releases the resources. */
    virtual int wIvwStop() = 0;
    /* Feeds 16-bit mono PCM at 16 kHz; nFlag IVW_WRITE_STOP ends the audio. */
    virtual int wIvwWrite(const char* pSamples, int nBytes, int nFlag) = 0;
};

typedef IvwInstBase* PIvwInstBase;

/* The process-wide engine manager handed out by wIvwInitialize. Resource operations are forwarded
 * to the resource manager and return its codes (600xx) unchanged. */
class IvwInterface {
public:
    /* Creates a new instance, not yet started; on failure the module's code and no instance. */
    virtual int wIvwCreate(PIvwInstBase* ppInst) = 0;
    /* Destroys an instance (stopping it first when it runs). */
    virtual int wIvwDestroy(PIvwInstBase pInst) = 0;
    /* Sets an engine-wide parameter (the "wivw_param_" settings and the feature keys) from text. */
    virtual int wIvwSetParam(const char* pParam, const char* pValue) = 0;
    /* Reads an engine-wide parameter as text into pValue (nSize bytes). */
    virtual int wIvwGetParam(const char* pParam, char* pValue, int nSize) = 0;
    /* Loads a resource from a file path or from memory; a key that exists already is kept. The last
     * argument is accepted and ignored. */
    virtual int wIvwResourceAdd(const IVW_RES_SET& resSet, const void* pRes, IVW_RES_LOCATION eResLocation,
                                unsigned int nResSize, const IVW_RES_SET* pResDependSet, unsigned int nDependRes,
                                unsigned int nFlag) = 0;
    /* Replaces a loaded resource's content ("IVW_CONTENT" text; enrollment audio). */
    virtual int wIvwResourceUpdate(const IVW_RES_SET& resSet, const void* pRes, unsigned int nResSize,
                                   const IVW_RES_SET* pResDependSet, unsigned int nDependRes) = 0;
    /* Serialises a resource into pRes (maxLength bytes); its length to nLength. */
    virtual int wIvwResourceSave(const IVW_RES_SET& resSet, char* pRes, unsigned int maxLength,
                                 unsigned int& nLength) = 0;
    /* Unloads a resource that no instance uses. */
    virtual int wIvwResourceDelete(const IVW_RES_SET& resSet) = 0;
    /* Per-resource parameters, as text. */
    virtual int wIvwResourceSetParameter(const IVW_RES_SET& resSet, const char* pParam, const char* pValue) = 0;
    virtual int wIvwResourceGetParameter(const IVW_RES_SET& resSet, const char* pParam, char* pValue, int nSize) = 0;
    virtual ~IvwInterface() {}
};

#endif /* IVW_TYPE_H */
