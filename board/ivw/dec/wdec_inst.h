/* The decoder instance (DecInst) and its factory (DecInterface): one filler decoder and the
 * keyword decoder of the mode, fed one score frame at a time by the engine instance that owns it. */
#ifndef IVW_WDEC_INST_H
#define IVW_WDEC_INST_H

#include "dec_bigram.h"
#include "dec_keyword.h"

namespace IVW {

class wDecDecoder : public DecInst {
public:
    wDecDecoder();
    ~wDecDecoder() override;
    int wDecStart(tagDecResSet* list, int n) override;
    int wDecStop() override;
    int wDecSetParameter(const char* key, const char* value) override;
    int wDecGetParameter(const char* key, char* value, int len) override;
    int wDecProcessFrame(const short* scores, int dim) override;
    int wDecGetCallBackResult(int begin, DecRltType type, char* buf, int len) override;
    int wDecFlush() override;
    int wDecReset(int full) override;
    int wDecGetResult(char* buf, int len) override;
    int wDecSetScoreDim(int dim) override;

    int wDecGetIsWarmUp(int begin, char* buf, int len);
    int wDecGetIsWakeUp(int begin, char* buf, int len);
    int wDecGetLogPcm(int begin, char* buf, int len);
    int wDecGetPreWakeUp(int begin, char* buf, int len);
    int wDecRltFADec(int begin, char* buf, int len);

    FillerDecoderBase* filler() const { return pFiller_; }
    KeyWordDecoderBase* keyword() const { return pKeyword_; }

private:
    wDecDecoder(const wDecDecoder&);
    wDecDecoder& operator=(const wDecDecoder&);

    FillerDecoderBase* pFiller_;
    KeyWordDecoderBase* pKeyword_;
    KeyWordLinesDecoder* pLines_;
    KeyWordNoneDecoder* pNone_;
    CFG_DEC* pCfg_;
    char szSid_[1024];
    int bStarted_ = 0;
    int bFlushed_ = 0;
    int nFramesSinceReset_ = 0;
    int nScoreDim_ = 0;   // the scorer's output count, 0 when not given
    int nNeededDim_ = 0;  // the widest frame the started decoders read
    bool bDimLogged_ = false;
};

class wDecInterfaceMgr : public DecInterface {
public:
    int wDecCreate(DecInst** out) override;
    int wDecDestroy(DecInst* inst) override;
};

}  // namespace IVW

#endif
