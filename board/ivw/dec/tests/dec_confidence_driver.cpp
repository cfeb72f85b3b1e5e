// The second-pass confidence check for ref_confidence.py.
//   dec_confidence_driver table
//       prints the exponential table, one value per line ("%.6f").
//   dec_confidence_driver run <keyword container> <N> <duration> <keyword>
//       loads the container with the keyword loader, starts a keyword-line decoder of score width N
//       with confidence type 2 and the input dump on (sid "/d/utt.pcm"), feeds the score frames
//       given on stdin (one per line) and asks is_false_wakeup for a candidate starting at frame 7
//       of the keyword with that duration. Prints "ret", "gathered", "answer", then the network
//       run again on the dumped input: "logits ..." and "p ..." ("%.9g").
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "dec_confidence.h"
#include "dec_keyword.h"
#include "res_keyword.h"

namespace {

class KwLoader : public IVW::ResLoader_KeyWord {
public:
    KwLoader() : IVW::ResLoader_KeyWord(nullptr) {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && strcmp(argv[1], "table") == 0) {
        for (float v : IVW::Tab_E) printf("%.6f\n", v);
        return 0;
    }
    if (argc != 6 || strcmp(argv[1], "run") != 0) return 2;
    // The keyword loader tells the kinds apart through the decoder's kind map.
    IVW::DecResParserSingleton::get_inst().res_map_["IVW_KEYWORD"] = static_cast<IVW::WDEC_RES_TYPE>(2);
    std::ifstream in(argv[2], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<char> room(bytes.begin(), bytes.end());
    room.push_back('\0');
    WREC_RES_SET key{};
    key.nResID_ = 1;
    strncpy(key.szResType_, "IVW_KEYWORD", sizeof(key.szResType_) - 1);
    IVW::Res* res = nullptr;
    KwLoader loader;
    loader.create_res(res, key, "mem");
    int r = loader.loadm(res, room.data(), static_cast<unsigned>(bytes.size()), key, nullptr, 0, 0);
    printf("ret %d\n", r);
    if (r != 0) return 1;
    IVW::KeywordNet* net = static_cast<IVW::KeywordNet*>(dynamic_cast<IVW::GeneralResourceLink*>(res)->res_data);
    const int N = atoi(argv[3]);
    const int duration = atoi(argv[4]);
    CFG_DEC cfg;
    cfg.wdec_param_decConfidenceType = 2;
    cfg.wdec_param_bDumpDecStateMeanMaxScore = true;
    {
        IVW::KeyWordLinesDecoder dec(&cfg);
        dec.nScoreWidth_ = N;
        dec.sid_ = "/d/utt.pcm";
        tagDecResSet e;
        memset(&e, 0, sizeof(e));
        e.pData = net;
        snprintf(e.szType, sizeof(e.szType), "IVW_KEYWORD");
        e.nResID = 1;
        dec.start_imp(&e, 1);
        printf("gathered %zu\n", dec.conf_nets().size());
        IVW::FillerResultInfo filler;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream ls(line);
            std::vector<short> f;
            int v;
            while (ls >> v) f.push_back(static_cast<short>(v));
            f.resize(static_cast<size_t>(N) + 512, 0);  // the keyword states read past N
            dec.decode_single_frame_imp(f.data(), 0, &filler);
        }
        IVW::WakeUpResultInfo info;
        info.istart = 7;
        info.iduration = duration;
        info.iresid = 1;
        info.iresIndex = 0;
        info.keyword = argv[5];
        printf("answer %d\n", dec.is_false_wakeup(info));
        dec.stop_imp();
    }
    const IVW::DNNMemResDecConfidenceFix* fix = dynamic_cast<const IVW::DNNMemResDecConfidenceFix*>(net->confidence);
    std::ifstream dump("posterior_probability/utt_start7_duration" + std::to_string(duration) +
                       "_resId1_resIndex0_max_fea_state.txt");
    std::vector<int32_t> x;
    int v;
    while (dump >> v) x.push_back(v);
    if (fix != nullptr && static_cast<int>(x.size()) == N) {
        std::vector<float> p(static_cast<size_t>(fix->layer_out[fix->nlayers - 1]));
        IVW::run_confidence_net(fix, x.data(), N, p.data());
        printf("logits");
        for (size_t i = 0; i < p.size(); ++i) printf(" %d", x[i]);
        printf("\np");
        for (float q : p) printf(" %.9g", q);
        printf("\n");
    }
    loader.unload(res);
    return 0;
}
