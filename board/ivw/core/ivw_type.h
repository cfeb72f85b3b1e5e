/* Public types of the wake-word engine: resource keys, result callbacks, and the manager and
 * instance interfaces through which callers reach the engine after wIvwInitialize. */
#ifndef IVW_TYPE_H
#define IVW_TYPE_H

/* Result codes of the engine's entry points, manager and instances (0 is success). */
#define WIVW_ERROR_NOT_INIT 10002      /* the engine is not initialised */
#define WIVW_ERROR_ALREADY_START 10003 /* the instance is running */
#define WIVW_ERROR_NOT_START 10004     /* the instance is not running */
#define WIVW_ERROR_INVALID_PARA 10006  /* an argument names nothing the engine knows */
#define WIVW_ERROR_NULL_HANDLE 10008   /* a required pointer or handle is null */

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

/* One wake-word recogniser. Operations of one instance must not run concurrently. */
class IvwInstBase {
public:
    virtual ~IvwInstBase() {}
    /* Sets an instance parameter ("wivw_param_sid") before the instance is started. */
    virtual int wIvwSetParameter(const char* pParam, const char* pValue) = 0;
    /* Copies the latest result of a kind ("rlt_wake_up") into pRlt (nLen bytes); its length to len. */
    virtual int wIvwGetResult(const char* pRltType, char* pRlt, int nLen, int& len) = 0;
    /* Installs the callback of a kind ("func_wake_up") with the user pointer handed back to it. */
    virtual int wIvwRegisterCallBacks(const char* pFuncType, PIVWCallBack pFunc, void* pUserParam) = 0;
    /* Starts the instance with the resources of the given keys. */
    virtual int wIvwStart(const IVW_RES_SET* pResSet, int nRes) = 0;
    /* Stops a running instance; it can be started again with other resources. */
    virtual int wIvwStop() = 0;
    /* Feeds 16-bit mono PCM at 16 kHz; callbacks run during the call, on the calling thread. */
    virtual int wIvwWrite(const char* pSamples, int nBytes, int nFlag) = 0;
};

typedef IvwInstBase* PIvwInstBase;

/* The process-wide engine manager handed out by wIvwInitialize. */
class IvwInterface {
public:
    /* Creates a new instance, not yet started. */
    virtual int wIvwCreate(PIvwInstBase* ppInst) = 0;
    /* Reads a global parameter ("engine_version") as text into pValue (nSize bytes). */
    virtual int wIvwGetParam(const char* pParam, char* pValue, int nSize) = 0;
    /* Loads a resource from a file path or from memory; a key that exists already is kept. */
    virtual int wIvwResourceAdd(const IVW_RES_SET& resSet, const void* pRes, IVW_RES_LOCATION eResLocation,
                                unsigned int nResSize, const IVW_RES_SET* pResDependSet, unsigned int nDependRes,
                                unsigned int nFlag) = 0;
    /* Serialises a resource into pRes (maxLength bytes); its length to nLength. */
    virtual int wIvwResourceSave(const IVW_RES_SET& resSet, char* pRes, unsigned int maxLength,
                                 unsigned int& nLength) = 0;
    /* Unloads a resource that no instance uses. */
    virtual int wIvwResourceDelete(const IVW_RES_SET& resSet) = 0;
    virtual ~IvwInterface() {}
};

#endif /* IVW_TYPE_H */
