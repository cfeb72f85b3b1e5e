/* IVW::IvwResHelperMgr, the rebuild of resources updated with enrollment audio ("IVW_SPEECH",
 * "IVW_IVECTOR"): the audio runs through a temporary engine instance that has the resource and the
 * update's dependencies bound, and the instance's named result becomes the new content. With
 * registration simulation on, speaker vectors also come from a slower and a faster copy of the
 * audio (pitch unchanged). One object per update call, on the caller's thread; the content stays
 * in the object's 4,096-byte work buffer until the object is destroyed. */
#ifndef IVW_RES_HELPER_H
#define IVW_RES_HELPER_H

#include <map>
#include <string>

#include "ivw_type.h"

#define WIVW_ERROR_NO_RESULT 10013 /* the instance had no result of the asked kind */

namespace IVW {

/* Tempo changes of registration simulation, in percent, in the order applied. */
extern const int convertSpeedArr[2];

class IvwResHelperMgr {
public:
    static constexpr unsigned kBufferSize = 4096;

    IvwResHelperMgr();
    ~IvwResHelperMgr();

    int extract(void* pHandle, const IVW_RES_SET& resSet, const char* data, unsigned len, char** ppOut, int& resLen,
                const IVW_RES_SET* resDependSet, unsigned nDependRes);
    int process(void* pHandle, const std::map<std::string, std::string>& params, const IVW_RES_SET& resSet,
                const char* data, unsigned len, char** ppOut, int& resLen, const IVW_RES_SET* resDependSet,
                int nDependRes);
    int processAudio(IvwInstBase* pIvwInst, const IVW_RES_SET& resSet, const char* data, unsigned len, int& rltLen,
                     const IVW_RES_SET* resDependSet, int nDependRes);
    /* The tempo-changed copy of len bytes of samples into pOut (outCapacity samples). */
    int convertAudio(const char* data, unsigned len, short* pOut, unsigned outCapacity, unsigned& outCount, int tempo);

    char* pCursor;
    char szRltType[16];

private:
    IvwResHelperMgr(const IvwResHelperMgr&);
    IvwResHelperMgr& operator=(const IvwResHelperMgr&);
    char* buffer_;
};

}  // namespace IVW

#endif
