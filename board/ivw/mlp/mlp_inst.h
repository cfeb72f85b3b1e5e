/* IVW::MlpInst: one scorer instance, its settings copy, start list and owned network decoder. The
 * flat wIvwMLP* functions (wmlp_api.h) check the arguments and call these methods. One thread. */
#ifndef IVW_MLP_INST_H
#define IVW_MLP_INST_H

#include "ivw_cfg.h"
#include "mlp_decoder.h"
#include "wmlp_api.h"

namespace IVW {

const int MLP_MAX_RES = 8;
const int MLP_SID_SIZE = 64;

class MlpInst {
public:
    MlpInst();
    ~MlpInst();

    /* Makes the decoder of the copy's mlp_type; 50002 when there is none. */
    int init();
    /* 50003 for more entries than the instance keeps. */
    int start(const MLP_RES_SET* list, int count);
    void stop();
    void reset();
    void flush();
    void decode(const MLPTASK& task);
    int read_mlp_fea(const short** out, int count);
    int set_param(const char* key, const char* value);
    int get_parrm(const char* key, char* buffer, int length);

    int next_task_id() { return task_id_++; }
    bool started() const { return bStart_ != 0; }
    const DecoderBase* decoder() const { return decoder_; }

private:
    MlpInst(const MlpInst&);
    MlpInst& operator=(const MlpInst&);

    CFG_MLP* cfg_;
    char sid_[MLP_SID_SIZE];
    int task_id_;
    MLP_RES_SET res_set_[MLP_MAX_RES];
    int nres_;
    int bStart_;
    DecoderBase* decoder_;
};

}  // namespace IVW

#endif
