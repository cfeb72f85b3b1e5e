// The decoding-graph family over containers built here: graph blobs, state maps, tri-phone tables,
// and what broken ones are refused with.
#include <gtest/gtest.h>
#include <snappy.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ivw_cfg.h"
#include "md5.h"
#include "res_format.h"
#include "res_wfst.h"
#include "test_res_loader_double.h"

namespace {

using ivw_test::key_of;

// Copies the value as it lies in memory, which is low byte first only on a little-endian host.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string le16(int16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

// What the writer stores so that the engine's decode gives the bytes back.
std::string encoded(const std::string& plain) {
    // Inverts the decoding table: if it maps i to b, then inv[b] is i, and decoding inv[b] gives b
    // again. This relies on the table being a permutation; otherwise some entries of inv would
    // stay unset.
    unsigned char inv[256];
    for (int i = 0; i < 256; ++i) inv[IVW::wfst_de_table[i]] = static_cast<unsigned char>(i);
    std::string s = plain;
    // The cast to uint8_t comes first because char may be signed, and a byte such as F9 would then
    // index at -7.
    for (char& c : s) c = static_cast<char>(inv[static_cast<uint8_t>(c)]);
    return s;
}

// Packs the bytes as given behind a length word that counts itself. Callers must encode before
// packing, since the substitution applies to the unpacked bytes.
std::string block(const std::string& plain) {
    std::string stream;
    snappy::Compress(plain.data(), plain.size(), &stream);
    return le32(static_cast<uint32_t>(stream.size() + 4)) + stream;
}

// Starts from the default header and replaces only the fields the tests vary. Payload and unpacked
// length are taken as given, so a test can announce sizes that do not match the data behind the
// header.
std::string header(const char* type, uint64_t payload, uint32_t unpacked, const std::string& md5 = "",
                   uint16_t sub_count = 0, const char* magic = "corvane") {
    IVW::Res_Header_V3 h = IVW::RES_HEADER_V3_DEFAULT;
    // Clearing first removes the default text, and copying at most size - 1 characters keeps a
    // terminating zero.
    memset(h.type, 0, sizeof(h.type));
    strncpy(h.type, type, sizeof(h.type) - 1);
    memset(h.magic, 0, sizeof(h.magic));
    strncpy(h.magic, magic, sizeof(h.magic) - 1);
    // Fills the field with the character '0', not with zero bytes. A shorter or missing digest
    // thus still leaves readable text, and at most 32 characters are copied over it.
    memset(h.md5, '0', sizeof(h.md5));
    memcpy(h.md5, md5.data(), std::min<size_t>(md5.size(), 32));
    h.sub_count = sub_count;
    h.payload_len = payload;
    h.unpacked_len = unpacked;
    return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

// A record: header, the compressed block of the encoded bytes, padding to 4.
std::string record(const char* type, const std::string& plain, const char* magic = "corvane") {
    std::string b = block(encoded(plain));
    // The digest covers the plain bytes, before encoding and packing, so it can be checked only
    // after a record is unpacked and decoded.
    std::string md5 = STDMD5::MD5(plain.data(), static_cast<unsigned>(plain.size())).hexdigest();
    std::string r = header(type, b.size(), static_cast<uint32_t>(plain.size()), md5, 0, magic) + b;
    // The header's payload length leaves out this padding, so a reader has to round up itself to
    // find the next record. A record of 185 bytes grows to 188.
    r.resize((r.size() + 3) / 4 * 4, '\0');
    return r;
}

// A graph blob of g states (state i: arcs i..i, one arc each), h end states and g arcs.
std::string graph(uint32_t g, uint32_t h, int16_t version = 1000, int first_override = -2) {
    // The fields land at fixed places: version at 0, state count at 16, end state count at 20, the
    // 77 at 24 and the 9 at 28. The default for first_override is -2 because -1 is itself a value
    // under test.
    std::string b = le16(version) + std::string(14, '\0') + le32(g) + le32(h) + le32(77) + le16(9);
    b.resize(IVW::kWfstBlobHeader, '\0');
    for (uint32_t i = 0; i < g; ++i) {
        int first = first_override != -2 ? first_override : static_cast<int>(i);
        std::string s(8, '\0');
        // A state takes 8 bytes: its first arc as a 24-bit number in bytes 1 to 3, low byte first,
        // and its arc count in byte 4. An override of -1 becomes FF FF FF.
        s[1] = static_cast<char>(first & 0xFF);
        s[2] = static_cast<char>((first >> 8) & 0xFF);
        s[3] = static_cast<char>((first >> 16) & 0xFF);
        s[4] = 1;
        b += s;
    }
    // The end states cycle through the states, so 2 states and 3 ends give 0, 1, 0. With no states
    // the divisor becomes 1, which avoids a division by zero.
    for (uint32_t i = 0; i < h; ++i) b += le32(i % (g ? g : 1));
    for (uint32_t i = 0; i < g; ++i) b += std::string(10, static_cast<char>(i));
    return b;
}

std::string container(const std::vector<std::string>& records) {
    // The container header carries only the number of records and a fixed digest text, which does
    // not belong to any content. The records follow directly and have to arrive padded to 4 bytes.
    std::string c = header("WfstRes", 0, 0, "0123456789abcdef0123456789abcdef", static_cast<uint16_t>(records.size()));
    for (const std::string& r : records) c += r;
    return c;
}

// These tests read WfstNet and StateIdMap objects out of res_data, so the engine's own loaders
// must be registered. TestLoader stores a std::string there, and the casts would then be wrong.
class WfstRes : public ::testing::Test {
protected:
    void SetUp() override {
        saved_md5 = CFG_RES::get_inst().wres_param_is_calc_md5;
        mgr = static_cast<IVW::Res_mgr*>(createResMgr(nullptr));
        // Checking is switched on so that a record with a wrong digest is refused; TearDown
        // restores the saved setting.
        CFG_RES::get_inst().wres_param_is_calc_md5 = true;
        // The process number and the test name keep tests running in parallel from writing to the
        // same file.
        path = ::testing::TempDir() + "wfst_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    void TearDown() override {
        destroyResMgr(mgr);
        CFG_RES::get_inst().wres_param_is_calc_md5 = saved_md5;
        unlink(path.c_str());
    }
    // Rewrites the one test file on each call and passes its size along. A key can be used again
    // only after a failed add or a delete.
    int add(const std::string& bytes, int id = 1) {
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return mgr->Res_add(key_of(id, "WFST"), path.c_str(), static_cast<unsigned>(bytes.size()), nullptr, 0);
    }
    // Returns null if the key is not loaded, since a dynamic_cast of null gives null; tests use
    // that to check that a container is gone.
    IVW::GeneralResourceLink* link(int id = 1) {
        return dynamic_cast<IVW::GeneralResourceLink*>(mgr->Res_query(key_of(id, "WFST")));
    }
    IVW::Res_mgr* mgr = nullptr;
    bool saved_md5 = true;
    std::string path;
};

TEST_F(WfstRes, GraphAndStateMap) {
    std::string map = le16(5) + le16(-3) + le16(7) + "\x01";  // odd: the last byte is dropped
    // The first record is cut to its 128-byte header, which still announces a 5-byte payload. The
    // graph is found right behind it, so a G2P record is passed over by its header alone, while
    // the WORDSYMS record is skipped together with its payload.
    ASSERT_EQ(add(container({record("G2P", "").substr(0, 128), record("WFSTNETRES", graph(3, 2)),
                             record("WORDSYMS", "ignored"), record("TRIPHO2STATEID", map)})),
              0);
    IVW::GeneralResourceLink* l = link();
    ASSERT_NE(l, nullptr);
    // A container takes its digest text from its own header, even with calculation switched on.
    EXPECT_STREQ(l->get_md5(), "0123456789abcdef0123456789abcdef");
    IVW::WfstNet* net = static_cast<IVW::WfstNet*>(l->res_data);
    ASSERT_NE(net, nullptr);
    // The pointers lead into the one unpacked blob: the states follow the 544-byte header, the end
    // states begin at 544 + 24 = 568 and the arcs at 568 + 8 = 576.
    EXPECT_EQ(net->nodes - net->data, 544);
    EXPECT_EQ(net->end_nodes - net->data, 544 + 8 * 3);
    EXPECT_EQ(net->arcs - net->data, 544 + 8 * 3 + 4 * 2);
    EXPECT_EQ(net->node_num, 3);
    EXPECT_EQ(net->end_node_num, 2);
    EXPECT_EQ(net->aux_count, 77u);
    EXPECT_EQ(net->max_level, 9);
    ASSERT_EQ(l->sub_res_num, 1);
    IVW::StateIdMap* m = static_cast<IVW::StateIdMap*>(static_cast<IVW::GeneralResourceLink*>(l->sub_res[0])->res_data);
    // Seven bytes hold three 16-bit ids, and the odd byte is left over. The ids are signed, so -3
    // must come back as it was.
    ASSERT_EQ(m->state_num, 3);
    EXPECT_EQ(m->state_ids[1], -3);
    // The map is also a resource of its own in the manager, under the fixed number 11 and not
    // under the container's number 1.
    EXPECT_NE(mgr->Res_query(key_of(11, "TRIPHO2STATEID")), nullptr);
    EXPECT_EQ(mgr->Res_delete(key_of(1, "WFST")), 0);
    EXPECT_EQ(mgr->Res_query(key_of(11, "TRIPHO2STATEID")), nullptr) << "the container's unload deletes its map";
}

// The manager keeps one state map under the fixed key, so a container with more than one
// state-map record loads with the first map, lists it once and deletes it once on unload. A map
// listed twice used to be deleted by the first entry and read through the second.
TEST_F(WfstRes, SecondStateMapIsSkipped) {
    // The maps hold three ids and one id, so state_num alone tells which of them was kept.
    const std::string first = le16(5) + le16(-3) + le16(7), second = le16(9);
    const std::string net = record("WFSTNETRES", graph(3, 2));
    struct Case {
        const char* name;
        std::vector<std::string> records;
    } cases[] = {
        {"the same map twice", {net, record("TRIPHO2STATEID", first), record("TRIPHO2STATEID", first)}},
        {"two different maps", {net, record("TRIPHO2STATEID", first), record("TRIPHO2STATEID", second)}},
        {"maps on both sides of the graph", {record("TRIPHO2STATEID", first), net, record("TRIPHO2STATEID", second)}},
        {"three maps, no graph",
         {record("TRIPHO2STATEID", first), record("TRIPHO2STATEID", second), record("TRIPHO2STATEID", first)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(add(container(c.records)), 0);
        IVW::GeneralResourceLink* l = link();
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(l->sub_res_num, 1) << "one state map, listed once";
        // The list entry and the manager's entry must be the same object, not two copies, because
        // unload deletes the map by way of the manager.
        EXPECT_EQ(l->sub_res[0], mgr->Res_query(key_of(11, "TRIPHO2STATEID")));
        const IVW::StateIdMap* m =
            static_cast<const IVW::StateIdMap*>(static_cast<IVW::GeneralResourceLink*>(l->sub_res[0])->res_data);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->state_num, 3) << "the first map is the one kept";
        // This delete also clears the way for the next case, which uses the same container key and
        // the same fixed map key.
        EXPECT_EQ(mgr->Res_delete(key_of(1, "WFST")), 0);
        EXPECT_EQ(mgr->Res_query(key_of(11, "TRIPHO2STATEID")), nullptr) << "the map is deleted with its container";
        EXPECT_EQ(link(), nullptr);
    }
}

// Unload deletes each state map once even if the link lists it more than once, and reads nothing
// from a map after deleting it (the sanitizer build reports a read of the freed map).
TEST_F(WfstRes, UnloadDeletesAMapListedTwiceOnce) {
    ASSERT_EQ(add(container({record("WFSTNETRES", graph(3, 2)), record("TRIPHO2STATEID", le16(5))})), 0);
    IVW::GeneralResourceLink* l = link();
    ASSERT_NE(l, nullptr);
    ASSERT_EQ(l->sub_res_num, 1);
    // Writes the same pointer into the second slot and raises the count to 2, a state that loading
    // does not produce.
    l->sub_res[l->sub_res_num++] = l->sub_res[0];
    EXPECT_EQ(mgr->Res_delete(key_of(1, "WFST")), 0);
    EXPECT_EQ(mgr->Res_query(key_of(11, "TRIPHO2STATEID")), nullptr);
}

TEST_F(WfstRes, EmptyContainerAndBrokenOnes) {
    ASSERT_EQ(add(container({})), 0);
    ASSERT_NE(link(), nullptr);
    // A container without a graph record still gets a WfstNet, with all counts at 0, so users need
    // no null check for it.
    EXPECT_EQ(static_cast<IVW::WfstNet*>(link()->res_data)->node_num, 0);

    std::string bad_digest = record("WFSTNETRES", graph(2, 1));
    // Byte 62 lies in the record's digest text. The swap always changes it and leaves a valid hex
    // digit, so only the comparison of the digests can fail.
    bad_digest[62] = bad_digest[62] == 'f' ? 'e' : 'f';
    std::string good = container({record("WFSTNETRES", graph(2, 1))});
    // Some sizes worked out: two states need 544 + 16 = 560 bytes but the cut blob has 552; a
    // first arc of 5 points past the two arcs present; 200 bytes end 72 bytes into the second
    // header; and the largest 64-bit length plus 3 wraps to 2, which rounds down to 0 and would
    // pass a careless range check.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"version 999", container({record("WFSTNETRES", graph(2, 1, 999))})},
        {"wrong magic", container({record("WFSTNETRES", graph(2, 1), "corvan")})},
        {"digest", container({bad_digest})},
        {"states beyond the blob", container({record("WFSTNETRES", graph(2, 1).substr(0, 544 + 8))})},
        {"arcs beyond the blob", container({record("WFSTNETRES", graph(2, 1, 1000, 5))})},
        {"negative first arc", container({record("WFSTNETRES", graph(2, 1, 1000, -1))})},
        {"blob shorter than its header", container({record("WFSTNETRES", std::string(100, '\0'))})},
        {"file ends inside a record", good.substr(0, good.size() - 8)},
        {"file ends inside a header", good.substr(0, 200)},
        {"not a container", header("Other", 0, 0) + good.substr(128)},
        {"payload length that wraps when rounded", container({header("WFSTNETRES", ~0ull, 10) + std::string(16, 'x')})},
        {"unpacked beyond its buffer", container({header("WFSTNETRES", 9000, 10) + std::string(9000, 'x')})},
    };
    // All cases share number 2. A failed add must leave the key free, or the next case would
    // answer that it exists instead of reporting the format.
    for (const Case& c : cases) EXPECT_EQ(add(c.bytes, 2), RES_MGR_ERROR_FORMAT) << c.name;
    EXPECT_EQ(mgr->Res_add(key_of(3, "WFST"), "/nonexistent/file", 0, nullptr, 0), RES_MGR_ERROR_FORMAT)
        << "length 0 is refused before the file is opened";
    CFG_RES::get_inst().wres_param_is_calc_md5 = false;
    // The same bytes as in the digest case above are accepted now, so nothing but the digest was
    // wrong with them.
    EXPECT_EQ(add(container({bad_digest}), 4), 0) << "the digest is checked only when asked for";
}

// Tri-phone table of 2 phones ("sil", "a"): pair (0,0) has a run of two entries, (1,0) an empty one.
std::string triphone_payload() {
    // Four words, one for each pair of the two phones. A word left at 0 is a run of length 0,
    // meaning the pair has no entries.
    std::vector<uint32_t> t(4, 0);
    // The low 23 bits give the index of the run's first word and the bits above give its length.
    // Index 4 is the first word after the pair table.
    t[0] = 4u | 2u << 23;                                          // (sil, sil): words 4..5
    t.push_back(0u | 17u << 10);                                   // right sil -> 17
    // An entry keeps the right phone in its low 10 bits and a signed id in the upper 22. -5 is
    // stored as 4194299, and the reader has to extend the sign to get it back.
    t.push_back(1u | static_cast<uint32_t>(-5 & 0x3FFFFF) << 10);  // right a -> -5
    std::string table(reinterpret_cast<const char*>(t.data()), t.size() * 4);
    std::string names = std::string("sil") + '\0' + "a" + '\0';
    // Each of the two parts has its own 128-byte header. The sizes are 128 + 24 for the table and
    // 128 + 6 for the names, 286 bytes in all.
    return header("TRIPHONE", table.size(), 0) + table + header("PHONE", names.size(), 0) + names;
}

TEST(TriphoneSyms, LookUps) {
    IVW::TriphsymsChineseRes s;
    std::string p = triphone_payload();
    ASSERT_EQ(s.load_mem_res(p.data(), static_cast<unsigned>(p.size())), 0);
    EXPECT_EQ(s.phone_num, 2);
    EXPECT_STREQ(s.get_phone(0), "sil");
    EXPECT_EQ(s.get_phone("a"), 1);
    // This id belongs to silence with silence on both sides, the first entry of the run.
    EXPECT_EQ(s.get_siltriphoneID(), 17);
    // A stored id may be negative, so only -1 means not found; a test for any value below 0 would
    // lose this entry.
    EXPECT_EQ(s.get_triphoneID(0, 0, 1), -5);
    EXPECT_EQ(s.get_triphoneID(0, 0, 9), -1) << "right phone not in the run";
    EXPECT_EQ(s.get_triphoneID(1, 0, 0), -1) << "empty run";
    EXPECT_EQ(s.get_triphoneID(2, 0, 0), -1) << "phone out of range";
    IVW::TriphsymsChineseRes t;
    // Without its last 3 bytes the name list ends after "sil", before the terminating zero, while
    // its header still announces 6 bytes. The second size, 100, is too short for even one header.
    EXPECT_EQ(t.load_mem_res(p.data(), static_cast<unsigned>(p.size()) - 3), RES_MGR_ERROR_FORMAT);
    EXPECT_EQ(t.load_mem_res(p.data(), 100), RES_MGR_ERROR_FORMAT);

    // Through the manager from memory: a stand-alone payload unpacks into its own buffer.
    IVW::Res_mgr* mgr = static_cast<IVW::Res_mgr*>(createResMgr(nullptr));
    // load_mem_res above takes the plain payload, but the manager's path expects it encoded and
    // packed, here without a record header in front.
    std::string b = block(encoded(p));
    EXPECT_EQ(mgr->Res_addM(key_of(1, "TRIPHONESYMS"), b.data(), static_cast<unsigned>(b.size()), nullptr, 0, 0), 0);
    std::string map = block(encoded(le16(4)));
    EXPECT_EQ(mgr->Res_addM(key_of(1, "TRIPHO2STATEID"), map.data(), static_cast<unsigned>(map.size()), nullptr, 0, 0),
              0);
    destroyResMgr(mgr);
}

// A version-3 word symbol payload: words "ab", "", "c"; one 8-byte record; runs of 2, 0, 1 bytes;
// sub-words: word 0 has two (1 and 2 elements), the others none.
std::string word_syms(int first_count = 2, uint32_t text_off_shift = 0) {
    std::string texts = std::string("ab") + '\0' + '\0' + "c" + '\0';
    // One byte per word in each list. The values are signed, so F9 is -7, and the run lengths 2,
    // 0, 1 split "xyz" into "xy", nothing and "z".
    std::string lens("\x02\x00\x01", 3), values("\x07\xF9\x03", 3), runlens("\x02\x00\x01", 3);
    std::string pairs = "PAIRPAIR", runs = "xyz";
    // For each word: the number of sub-words, one element count for each of them, then the
    // elements. Word 0 thus reads 2, 1, 2, 11, 21, 22, and the other two words are a single zero
    // byte each.
    std::string sub = std::string(1, static_cast<char>(first_count)) + "\x01\x02" + le32(11) + le32(21) + le32(22) +
                      std::string(1, '\0') + std::string(1, '\0');
    std::string counts = std::string(1, static_cast<char>(first_count)) + '\0' + '\0';
    std::string strings = std::string("one") + '\0' + "two" + '\0';
    std::string body;
    uint32_t w[16] = {};
    w[1] = 3;
    // Stores where a section starts, counted from the payload's beginning with its 64-byte header,
    // and then appends it. The calls must follow the order of the sections: the texts take 6
    // bytes, so slot 2 is 64 and slot 3 is 70.
    auto put = [&](int slot, const std::string& section) {
        w[slot] = static_cast<uint32_t>(64 + body.size());
        body += section;
    };
    put(2, texts);
    put(3, lens);
    put(4, pairs);
    put(5, runs);
    put(6, values);
    put(7, runlens);
    put(8, sub);
    put(9, counts);
    put(10, strings);
    // Moves only the stored offset, not the data. A shift of 1000 gives 1064, far past the
    // payload's 118 bytes.
    w[2] += text_off_shift;
    // Slots 11 and 12 count words and 8-byte records, while 13 to 15 are sizes in bytes.
    w[11] = 3;
    w[12] = 1;
    w[13] = static_cast<uint32_t>(texts.size());
    w[14] = static_cast<uint32_t>(runs.size());
    w[15] = static_cast<uint32_t>(strings.size());
    return std::string(reinterpret_cast<const char*>(w), 64) + body;
}

TEST(WordSyms, SectionsAndSubWords) {
    IVW::WordSymsRes r;
    std::string p = word_syms();
    ASSERT_EQ(r.loadMemRes(p.data(), static_cast<unsigned>(p.size())), 0);
    ASSERT_EQ(r.word_num, 3);
    EXPECT_STREQ(r.words[0], "ab");
    EXPECT_STREQ(r.words[1], "");
    EXPECT_STREQ(r.words[2], "c");
    EXPECT_EQ(r.word_info[1].value, -7);
    // The runs have no offsets of their own; each starts where the lengths before it end, 2 + 0
    // for word 2.
    EXPECT_EQ(r.word_info[2].run[0], 'z');
    EXPECT_EQ(r.pair_num, 1);
    ASSERT_EQ(r.texts.size(), 2u);
    EXPECT_STREQ(r.texts[1], "two");
    // The header points at the word's count bytes 2, 1, 2, so index 2 is the element count of its
    // second sub-word.
    EXPECT_EQ(r.sub_words[0].header[2], 2);
    EXPECT_EQ(r.sub_words[0].subs[1][1].value, 22);
    ASSERT_NE(r.word_index, nullptr);
    EXPECT_EQ(r.word_index->bucket_count, 8u) << "the empty word is not indexed";
    EXPECT_GE(r.word_index->get_word_index("c", 1), 0);

    IVW::WordSymsRes broken;
    std::string shifted = word_syms(2, 1000);
    EXPECT_EQ(broken.loadMemRes(shifted.data(), static_cast<unsigned>(shifted.size())), RES_MGR_ERROR_FORMAT);
    // The payload shrinks from 118 to 106 bytes, which cuts the last byte of the sub-words; the
    // counts at 107 and the strings at 110 lie wholly outside.
    std::string cut = p.substr(0, p.size() - 12);
    IVW::WordSymsRes cut_res;
    EXPECT_EQ(cut_res.loadMemRes(cut.data(), static_cast<unsigned>(cut.size())), RES_MGR_ERROR_FORMAT);
    IVW::WordSymsRes counts;
    // The count is raised in both places where it is stored, so the two agree and only the check
    // against the bytes present can refuse it.
    std::string lying = word_syms(100);  // 100 sub-words announced, two there
    EXPECT_EQ(counts.loadMemRes(lying.data(), static_cast<unsigned>(lying.size())), RES_MGR_ERROR_FORMAT);

    IVW::Res_mgr* mgr = static_cast<IVW::Res_mgr*>(createResMgr(nullptr));
    std::string b = block(encoded(p));
    EXPECT_EQ(mgr->Res_addM(key_of(1, "WORDSYMS"), b.data(), static_cast<unsigned>(b.size()), nullptr, 0, 0), 0);
    destroyResMgr(mgr);
}

}  // namespace
