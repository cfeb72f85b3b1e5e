// arm_frame_cost: runs the board daemon's per-frame work on a scene without threads, so that an
// emulator's instruction count over N frames, less the count over fewer, is the cost of the frames
// between (scripts/bench_arm.sh). Modes, each over the first <frames> 32-ms frames:
//   capture  the capture path's conversion of the 24-bit interleaved frame to floats
//   step1    the array engine's step 1 (echo canceller, dereverberation, beams, masks) on the scene
//   steps    steps 1 and 2 (step 2 with the neural model on), as the daemon's two algorithm threads
//   ivw      one wake-word instance on the scene's first microphone
//   daemon   all of it: capture, both steps, and the three beams into three wake-word instances
//   wakeup   the daemon's work and, after its last frame, one wake-up decision as the wake-word thread
//            takes it: the gathering's tests, the beam's choice, the direction search on step 2's
//            engine under its lock, the wake-up text and its notification on the protocol service's
//            send queue (the send thread's write to the host is not the wake-word thread's work)
// The wake-word resources come from the folder in CORVANE_SYSTEM_DIR (tools/gen_ivw_res pattern).
// usage: arm_frame_cost capture|step1|steps|ivw|daemon|wakeup <scene.f32> <frames>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <pthread.h>

#include "algorithm.h"
#include "engine_scene.h"
#include "ivCAE.h"
#include "ivw_corvane.h"
#include "protocol_proc_unit.h"
#include "queue_simple.h"
#include "uplink.h"

namespace {

constexpr int kChannels = ALG_CHANNELS;
constexpr size_t kFrameValues = ALG_FRAME_VALUES;

// The scene as the capture device delivers it: 24 significant bits, left-aligned in 32.
std::vector<int32_t> Captured(const std::vector<float>& scene) {
    std::vector<int32_t> out(scene.size());
    for (size_t i = 0; i < scene.size(); ++i) {
        const double v = std::max(-8388608.0, std::min(8388607.0, std::nearbyint(scene[i] * 256.0)));
        out[i] = static_cast<int32_t>(v) * 256;
    }
    return out;
}

std::vector<int16_t> FirstMic16(const std::vector<float>& scene) {
    std::vector<int16_t> out(scene.size() / kChannels);
    for (size_t t = 0; t < out.size(); ++t) {
        out[t] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, std::nearbyint(scene[t * kChannels]))));
    }
    return out;
}

// The protocol service a wake-up is posted on: its send queue, without the threads that would
// write it to the host.
protocol_service_t g_service;

int NoTransport(const uint8_t*, int) { return 0; }

int PostOnBenchService(uint8_t modId, uint8_t msgId, const void* data, int size) {
    return send_notification_message(modId, msgId, data, size, &g_service);
}

// One wake-up decision of the wake-word thread on step 2's engine, with the beams' state of frame
// `frame` (the last) in `beams`: the three beams have woken on a keyword of 1.2 s that ended in the
// frames before, and the wake-ups are complete.
int DecideOneWakeUp(ivHandle engine, pthread_mutex_t* lock, const tagBeamInfor beams[ALG_BEAM_COUNT], uint32_t frame) {
    const int maxScore[ALG_BEAM_COUNT] = {900, 800, 700};
    float maxPower[ALG_BEAM_COUNT] = {};
    float power[ALG_BEAM_COUNT];
    for (int i = 0; i < ALG_BEAM_COUNT; ++i) power[i] = beams[i].fPower;
    if (!wakeup_gathered(maxScore, power, 1)) return -1;
    const uint32_t endFrame[ALG_BEAM_COUNT] = {frame - 1, frame - 2, frame - 1};
    // The daemon reads the powers it keeps for that frame; here the last frame's stand for them.
    const uint32_t powerFrame = keyword_power_frame(maxScore, endFrame, frame);
    for (int i = 0; i < ALG_BEAM_COUNT; ++i) maxPower[i] = maxScore[i] > 0 ? power[i] : 0.0f;
    const int chosen = choose_wakeup_beam(maxScore, maxPower);
    if (chosen < 0) return -1;
    TCAEInforDOA request;
    request.Chief_Beam = powerFrame != 0 ? beams[0].is_power_max : beams[chosen].nPhysical;
    request.Len_WakeUP = 37;
    request.Len_KickOff = 1;
    TCAEWakeDirection direction;
    pthread_mutex_lock(lock);
    CAEGetWakeUpDirection(engine, &request, &direction);
    pthread_mutex_unlock(lock);
    char text[WAKEUP_INFO_SIZE];
    if (creat_wakeup_info(text, beams[chosen].nPhysical, static_cast<int>(direction.nAngle)) != 0) return -1;
    return alg_ivw_proc(text, static_cast<int>(std::strlen(text)) + 1, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "capture" && mode != "step1" && mode != "steps" && mode != "ivw" && mode != "daemon" &&
        mode != "wakeup") {
        std::fprintf(stderr, "usage: %s capture|step1|steps|ivw|daemon|wakeup <scene.f32> <frames>\n", argv[0]);
        return 2;
    }
    std::vector<float> scene;
    if (!corvane::tools::ReadSceneBlocks(argv[2], kFrameValues, &scene)) {
        std::fprintf(stderr, "cannot read a scene from %s\n", argv[2]);
        return 1;
    }
    const size_t frames =
        std::min(scene.size() / kFrameValues, static_cast<size_t>(std::strtoul(argv[3], nullptr, 10)));
    // The wake-up decision's run is the daemon's with the decision after it: the difference of the
    // two is the decision.
    const bool wakeup = mode == "wakeup";
    const bool daemon = mode == "daemon" || wakeup;
    const bool capture = mode == "capture" || daemon;
    const bool step1 = mode == "step1" || mode == "steps" || daemon;
    const bool step2 = mode == "steps" || daemon;
    const int instances = mode == "ivw" ? 1 : daemon ? IVW_INSTANCE_COUNT : 0;

    const std::vector<int32_t> captured = capture ? Captured(scene) : std::vector<int32_t>();
    const std::vector<int16_t> mic16 = mode == "ivw" ? FirstMic16(scene) : std::vector<int16_t>();
    ivHandle first = step1 ? corvane::tools::NewToolEngine(false) : nullptr;
    ivHandle second = step2 ? corvane::tools::NewToolEngine(true) : nullptr;
    if ((step1 && first == nullptr) || (step2 && second == nullptr)) {
        std::fprintf(stderr, "cannot create the engine\n");
        return 1;
    }
    std::vector<ivw_handle_t> ivw(static_cast<size_t>(instances));
    if (instances > 0) {
        if (ivw_init() != 0) {
            std::fprintf(stderr, "cannot load the wake-word resources of CORVANE_SYSTEM_DIR\n");
            return 1;
        }
        for (int i = 0; i < instances; ++i) {
            const std::string name = "beam" + std::to_string(i);
            if (create_ivw_handle(&ivw[static_cast<size_t>(i)], name.c_str()) != 0) {
                std::fprintf(stderr, "cannot start wake-word instance %d\n", i);
                return 1;
            }
        }
    }

    std::vector<float> floats(kFrameValues);
    std::vector<unsigned char> param(ALG_CAE_PARAM_BYTES + 16);
    std::vector<int16_t> beams(static_cast<size_t>(ALG_OUT_CHANNELS) * ALG_FRAME_SAMPLES);
    tagBeamInfor status[ALG_BEAM_COUNT] = {};
    pthread_mutex_t engineLock;  // as the wake-word thread shares step 2's engine
    pthread_mutex_init(&engineLock, nullptr);
    g_service.sendMsg = NoTransport;
    g_service.protocolServiceHandle.send_queue = queue_create();
    uplink_set_post(PostOnBenchService);
    for (size_t b = 0; b < frames; ++b) {
        const float* in = scene.data() + b * kFrameValues;
        if (capture) {
            turn_to_float(floats.data(), ALG_FRAME_SAMPLES, captured.data() + b * kFrameValues);
            in = floats.data();
        }
        if (step1) {
            CAEAppendAudioData(first, in, ALG_FRAME_SAMPLES);
            CAERunStep_Thread1(first, param.data());
        }
        if (step2) {
            ivPointer p = nullptr;
            ivInt16 n = 0, ch = 0;
            CAERunStep_Thread2(second, param.data(), &p, &n, &ch);
            if (p != nullptr && n > 0) {
                const size_t values = std::min(beams.size(), static_cast<size_t>(n) * ALG_OUT_CHANNELS);
                std::copy(static_cast<const int16_t*>(p), static_cast<const int16_t*>(p) + values, beams.begin());
            }
        }
        for (int i = 0; i < instances; ++i) {
            const int16_t* beam =
                mode == "ivw" ? mic16.data() + b * ALG_FRAME_SAMPLES : beams.data() + i * ALG_FRAME_SAMPLES;
            if (daemon) CAEGetBeamStatus(second, &status[i], static_cast<ivInt16>(i));
            ivw_write(&ivw[static_cast<size_t>(i)], reinterpret_cast<const char*>(beam), ALG_OUT_CHANNEL_BYTES);
        }
    }
    if (wakeup && frames > 2 && DecideOneWakeUp(second, &engineLock, status, static_cast<uint32_t>(frames)) != 0) {
        std::fprintf(stderr, "the wake-up decision failed\n");
        return 1;
    }
    if (first != nullptr) CAEDel(first);
    if (second != nullptr) CAEDel(second);
    std::printf("%zu frames\n", frames);
    return 0;
}
