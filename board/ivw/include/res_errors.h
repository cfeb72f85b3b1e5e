/* Result codes of the wake-word resource manager and its loaders (60001-60015), which the engine's
 * resource calls (wIvwResourceAdd, wIvwResourceSave, wIvwResourceDelete) pass on to their caller,
 * and what each says is wrong with the resource, for the caller's diagnostics. C and C++. */
#ifndef IVW_RES_ERRORS_H
#define IVW_RES_ERRORS_H

#define RES_MGR_ERROR_FORMAT 60001             /* a decoding-graph resource has a wrong layout */
#define RES_MGR_ERROR_NOT_EXIST 60002          /* the resource or a dependency is not loaded */
#define RES_MGR_ERROR_ALREADY_EXIST 60003      /* loaded or being added already */
#define RES_MGR_ERROR_FILE 60004               /* the file cannot be opened or is empty */
#define RES_MGR_ERROR_INVALID_PARA_VALUE 60005 /* unknown category (add, delete), null loader argument */
#define RES_MGR_ERROR_NULL_HANDLE 60006        /* a required pointer is null */
#define RES_MGR_ERROR_CHECK 60007              /* a header or digest check failed */
#define RES_MGR_ERROR_UNZIP 60008              /* a compressed resource unpacked to nothing */
#define RES_MGR_ERROR_INVALID_TYPE 60009       /* unknown category (addM, update, save) */
#define RES_MGR_ERROR_REFERENCED 60010         /* the resource has users */
#define RES_MGR_ERROR_INVALID_LENGTH 60011     /* a length is zero or does not match */
#define RES_MGR_ERROR_BUFFER_SMALL 60012       /* the caller's buffer is too small for a save */
#define RES_MGR_ERROR_READ_BUSY 60013          /* a writer holds the resource */
#define RES_MGR_ERROR_WRITE_BUSY 60014         /* readers or a writer hold the resource */
#define RES_MGR_ERROR_VALUE_FORMAT 60015       /* a parameter value has the wrong form */

/* What a refusal with this code says about the resource's bytes, as a phrase that follows "the
 * resource" ("has a wrong layout"); a code outside the list gives "is refused". */
static inline const char* res_mgr_error_text(int code) {
    switch (code) {
    case RES_MGR_ERROR_FORMAT: return "has a wrong layout";
    case RES_MGR_ERROR_NOT_EXIST: return "needs a resource that is not loaded";
    case RES_MGR_ERROR_ALREADY_EXIST: return "is loaded already under its key";
    case RES_MGR_ERROR_FILE: return "is empty or cannot be read";
    case RES_MGR_ERROR_INVALID_PARA_VALUE: return "is not a resource of its kind (its content is empty or wrong)";
    case RES_MGR_ERROR_NULL_HANDLE: return "lacks a part or a resource it needs";
    case RES_MGR_ERROR_CHECK: return "is damaged (a header or check value does not match its content)";
    case RES_MGR_ERROR_UNZIP: return "is damaged (its compressed content does not unpack)";
    case RES_MGR_ERROR_INVALID_TYPE: return "is of a kind the engine does not load";
    case RES_MGR_ERROR_REFERENCED: return "is in use";
    case RES_MGR_ERROR_INVALID_LENGTH: return "is damaged or cut short (a length or a field does not match)";
    case RES_MGR_ERROR_BUFFER_SMALL: return "does not fit the buffer given for it";
    case RES_MGR_ERROR_READ_BUSY:
    case RES_MGR_ERROR_WRITE_BUSY: return "is busy";
    case RES_MGR_ERROR_VALUE_FORMAT: return "holds a value of the wrong form";
    default: return "is refused";
    }
}

#endif
