// A decoding graph and its label-to-state map built in memory in the loader's record layouts (8-byte
// nodes, 10-byte arcs with the 80-bit field, int32 final ids), for the bigram filler tests.
#ifndef IVW_DEC_TESTS_WFST_FIXTURE_H
#define IVW_DEC_TESTS_WFST_FIXTURE_H

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "res_wfst.h"

namespace ivw_test {

struct FixArc {
    int weight;
    int target;
    int label;
};

struct FixNode {
    int level = 0;
    std::vector<FixArc> emitting;     // sorted by weight when packed
    std::vector<FixArc> nonemitting;  // sorted by weight when packed
};

class WfstFixture {
public:
    std::vector<FixNode> nodes;
    std::vector<int> finals;
    std::vector<int> map;  // three score indices per label, label 1 first
    int max_level = 0;

    // Packs the records; call again after a change.
    void pack() {
        nodeBytes_.assign(nodes.size() * 8, 0);
        arcBytes_.clear();
        int at = 0;
        for (size_t i = 0; i < nodes.size(); ++i) {
            FixNode& n = nodes[i];
            auto by_weight = [](const FixArc& a, const FixArc& b) { return a.weight < b.weight; };
            std::stable_sort(n.emitting.begin(), n.emitting.end(), by_weight);
            std::stable_sort(n.nonemitting.begin(), n.nonemitting.end(), by_weight);
            unsigned char* r = &nodeBytes_[i * 8];
            r[0] = static_cast<unsigned char>(static_cast<int8_t>(n.level));
            r[1] = at & 0xFF;
            r[2] = (at >> 8) & 0xFF;
            r[3] = (at >> 16) & 0xFF;
            r[4] = n.emitting.size() & 0xFF;
            r[5] = (n.emitting.size() >> 8) & 0xFF;
            r[6] = n.nonemitting.size() & 0xFF;
            r[7] = (n.nonemitting.size() >> 8) & 0xFF;
            for (const FixArc& a : n.emitting) put_arc(a);
            for (const FixArc& a : n.nonemitting) put_arc(a);
            at += static_cast<int>(n.emitting.size() + n.nonemitting.size());
        }
        arcBytes_.resize(arcBytes_.size() + 16, 0);  // never read: keeps data() valid for no arcs
        finalBytes_.assign(finals.size() * 4 + 4, 0);
        if (!finals.empty()) memcpy(finalBytes_.data(), finals.data(), finals.size() * 4);
        net.nodes = reinterpret_cast<char*>(nodeBytes_.data());
        net.node_num = static_cast<int>(nodes.size());
        net.end_nodes = reinterpret_cast<char*>(finalBytes_.data());
        net.end_node_num = static_cast<int>(finals.size());
        net.max_level = max_level;
        net.arcs = reinterpret_cast<char*>(arcBytes_.data());
        net.arc_num = static_cast<unsigned>(at);
        net.aux_count = 0;
        net.data = nullptr;
        state_map.state_ids = map.data();
        state_map.state_num = static_cast<int>(map.size());
    }
    // Adds a label whose three model states read score indices a, b, c; returns the label.
    int label(int a, int b, int c) {
        map.push_back(a);
        map.push_back(b);
        map.push_back(c);
        return static_cast<int>(map.size() / 3);
    }

    IVW::WfstNet net{};
    IVW::StateIdMap state_map{};

private:
    void put_arc(const FixArc& a) {
        uint64_t lo = static_cast<uint64_t>(a.weight & 0xFFFF) | static_cast<uint64_t>(a.target & 0x7FFFFF) << 16 |
                      static_cast<uint64_t>(a.label & 0x7FFFFF) << 39;
        for (int i = 0; i < 8; ++i) arcBytes_.push_back(static_cast<unsigned char>(lo >> (8 * i)));
        arcBytes_.push_back(0);
        arcBytes_.push_back(0);
    }
    std::vector<unsigned char> nodeBytes_;
    std::vector<unsigned char> arcBytes_;
    std::vector<unsigned char> finalBytes_;
};

}  // namespace ivw_test

#endif
