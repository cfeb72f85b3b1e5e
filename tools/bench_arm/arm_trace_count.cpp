// arm_trace_count: the number of guest instructions an emulated run executed, from qemu-user's
// `-d in_asm,exec,nochain` log on standard input. in_asm lists each translated block's instructions
// once ("IN:" then one "0x<address>: ..." line per instruction); exec logs every run of a block
// ("Trace <cpu>: <host> [<flags>/<pc>/...]"; nochain makes every run show). The count is the sum over
// runs of the block's length, so the emulator runs at block speed rather than one instruction per
// block (-singlestep), about ten times faster. A block translated again at the same address takes
// the new length from then on.
// With a map (lines "<start hex> <end hex> <group>", address ranges of the program's functions, each
// in a group), the count is also split by group: a block outside every range (the C library, the
// loader, functions not of the tree) counts for the group of the last block in one, its caller.
// usage: qemu-arm -d in_asm,exec,nochain <program> ... 2>&1 >/dev/null | arm_trace_count [map]
// prints "total <n>", then "<group> <n>" per group with the map.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct Range {
    uint64_t start, end;
    int group;
};

std::vector<Range> gRanges;
std::vector<std::string> gGroups;

bool ReadMap(const char* path) {
    std::ifstream in(path);
    if (!in) return false;
    std::map<std::string, int> index;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string a, b, group;
        if (!(f >> a >> b) || !std::getline(f >> std::ws, group)) continue;
        auto it = index.find(group);
        if (it == index.end()) {
            it = index.emplace(group, static_cast<int>(gGroups.size())).first;
            gGroups.push_back(group);
        }
        gRanges.push_back({std::stoull(a, nullptr, 16), std::stoull(b, nullptr, 16), it->second});
    }
    std::sort(gRanges.begin(), gRanges.end(), [](const Range& x, const Range& y) { return x.start < y.start; });
    return true;
}

// The group of the function holding pc, -1 outside every range.
int GroupOf(uint64_t pc) {
    auto it =
        std::upper_bound(gRanges.begin(), gRanges.end(), pc, [](uint64_t v, const Range& r) { return v < r.start; });
    if (it == gRanges.begin()) return -1;
    --it;
    return pc < it->end ? it->group : -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && !ReadMap(argv[1]))) {
        std::fprintf(stderr, "usage: ... | %s [map]\n", argv[0]);
        return 2;
    }
    std::unordered_map<uint64_t, uint32_t> length;  // block start -> instructions
    std::unordered_map<uint64_t, int> group_of;     // block start -> group, cached
    std::vector<uint64_t> per_group(gGroups.size() + 1, 0);
    int last_group = static_cast<int>(gGroups.size());  // "outside" until the first mapped block
    length.reserve(1 << 20);
    static char line[4096];
    bool in_block = false;
    uint64_t block_pc = 0;
    uint32_t block_len = 0;
    uint64_t executed = 0, unknown = 0;
    auto close_block = [&] {
        if (in_block && block_len > 0) length[block_pc] = block_len;
        in_block = false;
    };
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        if (line[0] == 'T' && std::strncmp(line, "Trace ", 6) == 0) {
            close_block();
            const char* open = std::strchr(line, '[');
            const char* slash = open ? std::strchr(open, '/') : nullptr;
            if (slash == nullptr) continue;
            const uint64_t pc = std::strtoull(slash + 1, nullptr, 16);
            auto it = length.find(pc);
            if (it == length.end()) {
                ++unknown;
            } else {
                executed += it->second;
                if (!gGroups.empty()) {
                    auto g = group_of.find(pc);
                    if (g == group_of.end()) g = group_of.emplace(pc, GroupOf(pc)).first;
                    if (g->second >= 0) last_group = g->second;
                    per_group[static_cast<size_t>(last_group)] += it->second;
                }
            }
        } else if (line[0] == 'I' && std::strncmp(line, "IN:", 3) == 0) {
            close_block();
            in_block = true;
            block_len = 0;
        } else if (in_block && line[0] == '0' && line[1] == 'x') {
            const uint64_t pc = std::strtoull(line + 2, nullptr, 16);
            if (block_len == 0) block_pc = pc;
            ++block_len;
        } else if (in_block && block_len > 0) {
            close_block();
        }
    }
    close_block();
    std::printf("total %llu\n", static_cast<unsigned long long>(executed));
    for (size_t g = 0; g < gGroups.size(); ++g) {
        std::printf("%s %llu\n", gGroups[g].c_str(), static_cast<unsigned long long>(per_group[g]));
    }
    if (!gGroups.empty()) {
        std::printf("(before the program) %llu\n", static_cast<unsigned long long>(per_group.back()));
    }
    if (unknown > 0)
        std::fprintf(stderr, "arm_trace_count: %llu block runs without a listing\n",
                     static_cast<unsigned long long>(unknown));
    return 0;
}
