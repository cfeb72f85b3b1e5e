// Runs the voiceprint stages on inputs that ref_vpr.py writes and prints what they produce, for the
// script to recompute from the formulas with numpy:
//   vpr_ref_dump plp <fb: T x 24 float32> <T>                     PLP frames, one line each
//   vpr_ref_dump inv <n> <in: n x n float32> <out>                invert_matrix result (float32)
//   vpr_ref_dump ivec <vid> <keyword> <fb> <scores: T x O int16> <prior: O int16> <T> <keyword|->
// ivec loads the speaker model ("IVW_VID") and the keyword text ("IVW_KEYWORD") through their
// loaders, the acoustic model's priors through a stand-in, then pushes, builds the PLP frames and
// flushes; it prints "start", the PLP frames ("plp ..."), "ret", "index" and
// the i-vector ("ivec ...").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cfg_vpr.h"
#include "wdec_api.h"
#include "ivector_dnn.h"
#include "log/logging.h"
#include "res_keyword.h"
#include "resloader_ivw_vpr.h"
#include "vpr_fixture.h"
#include "vpr_lpcc.h"

namespace {

std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <typename T>
std::vector<T> array_of(const char* path) {
    const std::string bytes = slurp(path);
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
}

void print_floats(const char* tag, const float* v, int n) {
    printf("%s", tag);
    for (int i = 0; i < n; ++i) printf(" %.9g", v[i]);
    printf("\n");
}

template <class L>
void* load(L& loader, IVW::Res*& res, const char* type, const std::string& bytes) {
    WREC_RES_SET key{};
    key.nResID_ = 1;
    strncpy(key.szResType_, type, sizeof(key.szResType_) - 1);
    std::vector<char> room(bytes.begin(), bytes.end());
    room.push_back('\0');
    loader.create_res(res, key, "mem");
    const int r = loader.loadm(res, room.data(), static_cast<unsigned>(bytes.size()), key, nullptr, 0, 0);
    if (r != 0) {
        fprintf(stderr, "%s load failed: %d\n", type, r);
        return nullptr;
    }
    return static_cast<IVW::GeneralResourceLink*>(res)->res_data;
}

int plp(const char* fb_path, int T) {
    std::vector<float> fb = array_of<float>(fb_path);
    if (static_cast<int>(fb.size()) < T * 24) return 2;
    CFG_VPR::get_inst().wvpr_param_nIvectorType = 0;
    IVW::VprLPCC fea(24);
    for (int t = 0; t < T; ++t) fea.push(fb.data() + t * 24);
    printf("ret %d\n", fea.build_plp(0, T));
    for (int t = fea.get_plp_begin(); t < fea.get_plp_end(); ++t) print_floats("plp", fea.get_plp_at(t), 39);
    return 0;
}

int inv(int n, const char* in, const char* out) {
    std::vector<float> a = array_of<float>(in), b(static_cast<size_t>(n) * n);
    if (static_cast<int>(a.size()) != n * n) return 2;
    printf("ret %d\n", IVW::invert_matrix(a.data(), b.data(), n));
    std::ofstream o(out, std::ios::binary);
    o.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size() * sizeof(float)));
    return 0;
}

int ivec(char** a) {
    const char* kinds[] = {"IVW_MAP",     "IVW_FILLER", "IVW_KEYWORD", "IVW_SPEECH",
                           "IVW_CONTENT", "WFST_NET",   "RES_MAP",     "IVW_UNDEFINE"};
    for (int i = 0; i < 8; ++i)
        IVW::DecResParserSingleton::get_inst().res_map_[kinds[i]] = static_cast<IVW::WDEC_RES_TYPE>(i);
    IVW::ResLoader_IvwVpr vid_loader(nullptr);
    IVW::ResLoader_KeyWord kw_loader(nullptr);
    IVW::Res* vid_res = nullptr;
    IVW::Res* kw_res = nullptr;
    void* vid = load(vid_loader, vid_res, "IVW_VID", slurp(a[0]));
    void* kw = load(kw_loader, kw_res, "IVW_KEYWORD", slurp(a[1]));
    std::vector<float> fb = array_of<float>(a[2]);
    std::vector<int16_t> scores = array_of<int16_t>(a[3]);
    std::vector<int16_t> prior = array_of<int16_t>(a[4]);
    const int T = atoi(a[5]);
    const int O = static_cast<int>(prior.size());
    if (vid == nullptr || kw == nullptr || static_cast<int>(fb.size()) < T * 24 ||
        static_cast<int>(scores.size()) < T * O)
        return 2;
    vpr_test::Mlp mlp(O);
    mlp.prior = prior;
    IVW_VPR_SET list[3] = {vpr_test::record(vid, "IVW_VID"), vpr_test::record(&mlp, "IVW_MLP"),
                           vpr_test::record(kw, "IVW_KEYWORD")};
    CFG_VPR::get_inst().wvpr_param_nIvectorType = 0;
    CFG_VPR cfg;
    IVW::DNN_iVector model(&cfg);
    printf("start %d\n", model.start(list, 3));
    IVW::VprLPCC fea(24);
    for (int t = 0; t < T; ++t) {
        fea.push(fb.data() + t * 24);
        model.push(scores.data() + t * O);
    }
    fea.build_plp(0, T);
    for (int t = 0; t < T; ++t) print_floats("plp", fea.get_plp_at(t), 39);
    const bool none = strcmp(a[6], "-") == 0;
    const int R = model.get_dim();
    std::vector<float> out(static_cast<size_t>(R > 0 ? R : 1), 0.0f);
    int index = -9;
    const int ret =
        model.flush(&fea, none ? nullptr : a[6], none ? 0 : static_cast<int>(strlen(a[6])), 0, T, index, out.data());
    printf("ret %d\nindex %d\n", ret, index);
    print_floats("ivec", out.data(), R);
    model.stop();
    vid_loader.unload(vid_res);
    kw_loader.unload(kw_res);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    IVW::google::GlogCfg::get_inst().stderrOnly = true;
    IVW::google::InitGoogleLogging("ivw");
    IVW::google::GlobalLogController::get_inst().min_log_level_ = 0;
    if (argc == 4 && strcmp(argv[1], "plp") == 0) return plp(argv[2], atoi(argv[3]));
    if (argc == 5 && strcmp(argv[1], "inv") == 0) return inv(atoi(argv[2]), argv[3], argv[4]);
    if (argc == 9 && strcmp(argv[1], "ivec") == 0) return ivec(argv + 2);
    fprintf(stderr, "usage: see the file's first lines\n");
    return 2;
}
