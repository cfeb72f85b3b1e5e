/*
 * Builds one of several fixed combinations of three processing stages from a numeric type and runs
 * audio through it. Each write goes to the static stage first; the other two are then handed that
 * stage within the same call, and their results are fetched with read_front_fea and read_urvo_fb.
 * The combination is settled in the constructor, and the three stage pointers are set or cleared
 * together, so ready() needs to look at only one. Without stages the calls return at once, the
 * reads with 0.
 */
#include "fea_front.h"

#include <stdint.h>
#include <string.h>

#include "fea_delta.h"
#include "fea_static_fb.h"
#include "log/logging.h"

namespace IVW {

namespace {
const uint16_t kOne = 1;
}

template <class Static, class Delta, class Urvo>
void FeaFront::register_ftr_type(const CFG_FEA* cfg) {
    pStaticFtr_ = new Static(cfg);
    pDeltaFtr_ = new Delta(cfg);
    pUrvoFb_ = new Urvo();
}

FeaFront::FeaFront(const CFG_FEA* cfg) : pDeltaFtr_(nullptr), pStaticFtr_(nullptr), pUrvoFb_(nullptr) {
    // Types 3, 6 and unknown ones leave the three pointers null; of these only the unknown ones
    // are logged.
    const int type = cfg->wfea_param_feaType;
    switch (type) {
    case 1:
        pStaticFtr_ = new FeaStaticFB<StaticFeatureFB24, StaticFeatureNULL>(cfg);
        pDeltaFtr_ = new FeaDeltaNNBuilderFB(cfg);
        pUrvoFb_ = new UrvoFbNull();
        break;
    case 2:
        pStaticFtr_ = new FeaStaticFB<StaticFeatureFB24, StaticFeatureUrvoFB24>(cfg);
        pDeltaFtr_ = new FeaDeltaNNBuilderFB(cfg);
        pUrvoFb_ = new UrvoFb();
        break;
    case 4:
        pStaticFtr_ = new FeaStaticFB<StaticFeatureFB40, StaticFeatureNULL>(cfg);
        pDeltaFtr_ = new FeaDeltaNULL<StaticFeatureFB40>(cfg);
        pUrvoFb_ = new UrvoFbNull();
        break;
    case 5:
        pStaticFtr_ = new FeaStaticFB<StaticFeatureFB40, StaticFeatureUrvoFB24>(cfg);
        pDeltaFtr_ = new FeaDeltaNULL<StaticFeatureFB40>(cfg);
        pUrvoFb_ = new UrvoFb();
        break;
    case 7:
        pStaticFtr_ = new FeaStaticFB<StaticFeatureNULL, StaticFeatureUrvoFB24>(cfg);
        pDeltaFtr_ = new FeaDeltaFake(cfg);
        pUrvoFb_ = new UrvoFb();
        break;
    case 8: {
        typedef FeaStaticFB<StaticFeatureFB64, StaticFeatureNULL> Static64;
        register_ftr_type<Static64, FeaDeltaNULL<StaticFeatureFB64>, UrvoFbNull>(cfg);
        /* The 64-band bank has no running-mean priors: its builder refuses, and so does the chain. */
        if (!static_cast<Static64*>(pStaticFtr_)->usable()) {
            IVW_LOG(ERROR) << __FUNCTION__ << " | mean normalisation refused, feaType = " << type;
            drop_stages();
        }
        break;
    }
    case 3:
    case 6: break;
    default: IVW_LOG(ERROR) << __FUNCTION__ << " | Invalid pcfg_fea->get_wfea_param_feaType(): " << type; break;
    }
}

FeaFront::~FeaFront() { drop_stages(); }

void FeaFront::drop_stages() {
    delete pStaticFtr_;
    delete pDeltaFtr_;
    delete pUrvoFb_;
    // Nulling makes ready() false after a refusal and lets the destructor call this again.
    pStaticFtr_ = nullptr;
    pDeltaFtr_ = nullptr;
    pUrvoFb_ = nullptr;
}

void FeaFront::start() {
    if (!ready()) return;
    pStaticFtr_->reset();
    pDeltaFtr_->start();
    pUrvoFb_->start();
}

void FeaFront::stop() {
    if (!ready()) return;
    pStaticFtr_->reset();
    pDeltaFtr_->stop();
    pUrvoFb_->stop();
}

void FeaFront::reset() {
    if (!ready()) return;
    pStaticFtr_->reset();
    pDeltaFtr_->reset();
    pUrvoFb_->reset();
}

void FeaFront::push_wav_build_fea(const char* data, int byteCount, int flush) {
    if (!ready()) return;
    // Null data counts as no samples, and 5 bytes count as 2.
    const int count = data != nullptr && byteCount > 0 ? byteCount / 2 : 0;
    const bool little = *reinterpret_cast<const unsigned char*>(&kOne) == 1;
    if (little && reinterpret_cast<uintptr_t>(data) % alignof(short) == 0) {
        if (count > 0) pStaticFtr_->push_wav(reinterpret_cast<const short*>(data), count);
    }
    /* Otherwise the samples go through a small aligned block. */
    short block[256];
    // Starts at count when the samples already went straight to the stage, so none are pushed
    // twice. Otherwise 600 samples go as 256, 256 and 88, each put together from its bytes, low
    // byte first, whatever the host's byte order or the alignment of data.
    for (int done = little && reinterpret_cast<uintptr_t>(data) % alignof(short) == 0 ? count : 0; done < count;) {
        const int n = count - done < 256 ? count - done : 256;
        for (int i = 0; i < n; ++i) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(data) + 2 * (done + i);
            block[i] = static_cast<short>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
        }
        pStaticFtr_->push_wav(block, n);
        done += n;
    }
    // The static stage is flushed before the other two build, so that they run on what the flush
    // brought out.
    if (flush) pStaticFtr_->flush();
    pDeltaFtr_->build_fea(pStaticFtr_, flush);
    pUrvoFb_->build_urvo_fb(pStaticFtr_, flush);
}

int FeaFront::read_front_fea(int* out, int flush) {
    if (!ready()) return 0;
    return pDeltaFtr_->read_front_fea(out, flush);
}

int FeaFront::read_urvo_fb(float** out) {
    if (!ready()) {
        *out = nullptr;
        return 0;
    }
    return pUrvoFb_->read_urvo_fb(out);
}

}  // namespace IVW
