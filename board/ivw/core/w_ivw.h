/* IvwInterfaceImp, the engine manager: one object shared by every caller of wIvwInitialize and
 * counted by reference. It holds no data of its own; every operation works on the process-wide
 * state of ivw_modules.h. Instance, parameter and resource operations take no engine lock. */
#ifndef IVW_W_IVW_H
#define IVW_W_IVW_H

#include "ivw_modules.h"

class IvwInterfaceImp : public IvwInterface {
public:
    int wIvwCreate(PIvwInstBase* ppInst) override;
    int wIvwDestroy(PIvwInstBase pInst) override;
    int wIvwSetParam(const char* pParam, const char* pValue) override;
    int wIvwGetParam(const char* pParam, char* pValue, int nSize) override;
    int wIvwResourceAdd(const IVW_RES_SET& resSet, const void* pRes, IVW_RES_LOCATION eResLocation,
                        unsigned int nResSize, const IVW_RES_SET* resDependSet, unsigned int nDependRes,
                        unsigned int nFlag) override;
    int wIvwResourceUpdate(const IVW_RES_SET& resSet, const void* pRes, unsigned int nResSize,
                           const IVW_RES_SET* resDependSet, unsigned int nDependRes) override;
    int wIvwResourceSave(const IVW_RES_SET& resSet, char* pRes, unsigned int maxLength, unsigned int& nLength) override;
    int wIvwResourceDelete(const IVW_RES_SET& resSet) override;
    int wIvwResourceSetParameter(const IVW_RES_SET& resSet, const char* param, const char* value) override;
    int wIvwResourceGetParameter(const IVW_RES_SET& resSet, const char* param, char* value, int size) override;

    /* Add or subtract one under mutex_; the new count. */
    static int increase_refcount();
    static int decrease_refcount();
    /* The instances' default callbacks: the first logs the text at INFO, both return 0. */
    static int DefaultWakeUpCallBack(void* userParam, const char* text);
    static int DefaultDoNothingCallBack(void* userParam, const char* text);

    static fast_mutex mutex_;
    static int nref_count_; /* guarded by mutex_ */
};

#endif
