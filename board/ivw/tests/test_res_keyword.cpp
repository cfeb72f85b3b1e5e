// The keyword and filler loaders over texts built here (check values from Python's binascii.crc_hqx).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "md5.h"
#include "res_format.h"
#include "res_keyword.h"
#include "test_res_loader_double.h"
#include "wdec_api.h"

namespace {

using IVW::KeywordNet;
using ivw_test::key_of;

// A -1 in the number list opens a word and is not a state itself: the states are 10, 11, 12 and
// the words start at positions 0 and 2. The pair "0 400;" gives word 0 a threshold of 400.
const char kLine1[] = "-1 10 11 -1 12 ,\"CM\":600,\"subCM\":0 400;,\"Keyword\":x,\"ID\":0,\"bAbsord\": 0";
const unsigned kCrc1 = 27765;
const char kLine2[] = "1 2 3 ,\"CM\":5,\"Keyword\":hi,\"ID\":7,\"bAbsord\": 1";
const unsigned kCrc2 = 35588;

// The check value covers the line up to, but not including, the ",\"CRC\":" that is added here.
std::string keyed(const char* line, unsigned crc) { return std::string(line) + ",\"CRC\":" + std::to_string(crc); }

std::string stored(const std::string& text) {
    std::string s = text;
    // The cast to uint8_t matters where char is signed: a byte of 0x80 or more would otherwise
    // become a negative index.
    for (char& c : s) c = static_cast<char>(encrypt_table[static_cast<uint8_t>(c)]);
    return s;
}

std::string plain(const char* data, size_t n) {
    std::string s(data, n);
    for (char& c : s) c = static_cast<char>(decrypt_table[static_cast<uint8_t>(c)]);
    return s;
}

// What a keyword entry means: everything but the word starts past its words and the padding.
std::vector<int> fields_of(const IVW::KeyWord_Arc& a) {
    // The whole state array is compared, padding included, but word starts only up to word_count.
    // Field-by-field comparison also keeps struct padding bytes out of it.
    std::vector<int> v(a.states, a.states + IVW::kKeywordMaxStates);
    int more[] = {a.state_count,  a.label_index, a.cm_threshold, a.absorb,
                  a.pass2_margin, a.keyword_id,  a.word_count,   a.word_check_count};
    v.insert(v.end(), more, more + 8);
    v.insert(v.end(), a.word_starts, a.word_starts + a.word_count);
    for (const IVW::KeyWord_WordCheck& c : a.word_checks) {
        v.push_back(c.word);
        v.push_back(c.threshold);
    }
    return v;
}

// Stands for the decoder module, which fills the kind map when it is initialised.
void fill_kinds() {
    // A name's position in this list becomes its WDEC_RES_TYPE value, so the order must follow
    // that enumeration.
    const char* kinds[] = {"IVW_MAP",     "IVW_FILLER", "IVW_KEYWORD", "IVW_SPEECH",
                           "IVW_CONTENT", "WFST_NET",   "RES_MAP",     "IVW_UNDEFINE"};
    for (int i = 0; i < 8; ++i)
        IVW::DecResParserSingleton::get_inst().res_map_[kinds[i]] = static_cast<IVW::WDEC_RES_TYPE>(i);
}

// One loaded resource, unloaded at the end.
template <class Loader>
struct Loaded {
    // The result of loadm is kept, not asserted, so that tests of broken input can examine it. The
    // destructor unloads the resource whatever that result was.
    Loaded(const char* type, const std::string& bytes) : key(key_of(1, type)) {
        loader.create_res(res, key, "");
        rc = loader.loadm(res, bytes.data(), static_cast<unsigned>(bytes.size()), key, nullptr, 0, 0);
    }
    ~Loaded() { loader.unload(res); }
    template <class Net>
    Net* net() const {
        // The cast is unchecked: Net has to be the type that this loader stores. The pointer is
        // null when a load left no data behind.
        return static_cast<Net*>(static_cast<IVW::GeneralResourceLink*>(res)->res_data);
    }
    KeywordNet* kw() const { return net<KeywordNet>(); }
    std::string save() {
        unsigned n = 0;
        // Saving takes two calls: one with a null buffer to learn the room needed, then one to
        // write. The second call's own length w is used, since it is one less than the room.
        EXPECT_EQ(loader.save(res, nullptr, 0, n), 0);
        std::string out(n, '\0');
        unsigned w = 0;
        EXPECT_EQ(loader.save(res, &out[0], n, w), 0);
        return plain(out.data(), w);
    }
    WREC_RES_SET key;
    Loader loader{nullptr};
    IVW::Res* res = nullptr;
    int rc = -1;
};
typedef Loaded<IVW::ResLoader_KeyWord> LoadedKw;
typedef Loaded<IVW::ResLoader_Filler> LoadedFiller;

// The kind map is a singleton that one of the tests empties, so it is filled again before each
// test.
class KeywordRes : public ::testing::Test {
protected:
    void SetUp() override { fill_kinds(); }
};

TEST_F(KeywordRes, CrcIsXmodem) {
    // 0x31C3 is the published check value of CRC-16/XMODEM for these nine digits, which pins
    // polynomial, start value and bit order at once.
    EXPECT_EQ(IVW::ResLoader_KeyWord::get_crc_code("123456789", 9), 0x31C3);
    EXPECT_EQ(IVW::ResLoader_KeyWord::get_crc_code(kLine1, strlen(kLine1)), kCrc1);
}

TEST_F(KeywordRes, SaveWritesTheLineAndLoadsBack) {
    std::string text = keyed(kLine1, kCrc1) + "\n" + keyed(kLine2, kCrc2) + "\n";
    LoadedKw a("IVW_KEYWORD", stored(text));
    ASSERT_EQ(a.rc, 0);
    KeywordNet* n = a.kw();
    ASSERT_EQ(n->arc_count, 2);
    // The two keyword texts plus entry 0, which even an empty net has.
    EXPECT_EQ(n->label_count, 3);
    const IVW::KeyWord_Arc& e = n->arcs[0];
    EXPECT_EQ(e.state_count, 3);
    EXPECT_EQ(e.states[0], 10);
    EXPECT_EQ(e.states[2], 12);
    // Unused state slots hold -1, so the list can also be read up to its first -1.
    EXPECT_EQ(e.states[3], -1);
    EXPECT_EQ(e.word_count, 2);
    EXPECT_EQ(e.word_starts[0], 0);
    EXPECT_EQ(e.word_starts[1], 2);
    EXPECT_EQ(e.cm_threshold, 600);
    EXPECT_EQ(e.word_check_count, 1);
    EXPECT_EQ(e.word_checks[0].threshold, 400);
    // A word without a subCM pair keeps the lowest 16-bit value as its threshold.
    EXPECT_EQ(e.word_checks[1].threshold, -32768);
    EXPECT_EQ(n->arcs[1].absorb, 1);
    EXPECT_EQ(n->arcs[1].keyword_id, 7);
    EXPECT_STREQ(n->labels[n->arcs[1].label_index], "hi");

    // The saved text must match byte for byte, down to the space after the bAbsord colon, because
    // the CRC is taken over exactly these characters.
    EXPECT_EQ(a.save(), text);
    LoadedKw b("IVW_KEYWORD", stored(a.save()));
    ASSERT_EQ(b.rc, 0);
    ASSERT_EQ(b.kw()->arc_count, 2);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(fields_of(b.kw()->arcs[i]), fields_of(n->arcs[i])) << i;
}

TEST_F(KeywordRes, BrokenTextsAreRefused) {
    // Builds "1 " 257 times: one number, one space. Below it serves whole as an overlong state
    // list, and its first 20 characters serve as ten valid states.
    std::string many(257 * 2, ' ');
    for (int i = 0; i < 257; ++i) many[2 * i] = '1';
    std::string starts;
    for (int i = 0; i < 87; ++i) starts += "-1 ";
    std::string checks;
    for (int i = 0; i < 87; ++i) checks += "0 1;";
    // Gives each malformed body a matching CRC, so that the refusal comes from the content and not
    // from the checksum.
    auto with_crc = [](const std::string& body) {
        return body + ",\"CRC\":" + std::to_string(IVW::ResLoader_KeyWord::get_crc_code(body.data(), body.size()));
    };
    // The keyed lines fail for a field after the CRC, a wrong CRC, a missing ID or keyword, too
    // many states, word starts or word checks, a check on word 1 of a one-word entry, and a check
    // with three numbers. The last three use the old comma form, which ends in its check value:
    // 382 is accepted, 383 is not.
    struct Case {
        std::string text;
        int rc;
    } cases[] = {
        {std::string(kLine1) + ",\"CRC\":" + std::to_string(kCrc1) + ",\"Pass2CM\":3", RES_MGR_ERROR_CHECK},
        {keyed(kLine1, kCrc1 ^ 1), RES_MGR_ERROR_CHECK},
        {with_crc("1 2 ,\"CM\":5,\"Keyword\":x"), RES_MGR_ERROR_INVALID_LENGTH},
        {with_crc("1 2 ,\"CM\":5,\"ID\":3"), RES_MGR_ERROR_INVALID_LENGTH},
        {with_crc(many + ",\"Keyword\":x,\"ID\":3"), RES_MGR_ERROR_INVALID_LENGTH},
        {with_crc("-1 " + many.substr(0, 20) + starts + ",\"Keyword\":x,\"ID\":3"), RES_MGR_ERROR_INVALID_LENGTH},
        {with_crc("-1 1 2 ,\"subCM\":" + checks + ",\"Keyword\":x,\"ID\":3"), RES_MGR_ERROR_INVALID_LENGTH},
        {with_crc("-1 1 2 ,\"subCM\":1 5;,\"Keyword\":x,\"ID\":3"), RES_MGR_ERROR_INVALID_LENGTH},
        {with_crc("-1 1 2 ,\"subCM\":0 5 6;,\"Keyword\":x,\"ID\":3"), RES_MGR_ERROR_INVALID_LENGTH},
        {"   \n", RES_MGR_ERROR_INVALID_LENGTH},
        {"1 2,300,abc,382", 0},
        {"1 2,300,abc,383", RES_MGR_ERROR_CHECK},
        {"1 2,300", RES_MGR_ERROR_CHECK},
    };
    for (const Case& c : cases) {
        LoadedKw l("IVW_KEYWORD", stored(c.text));
        EXPECT_EQ(l.rc, c.rc) << c.text;
        // A refused load must leave no half-built net on the resource.
        EXPECT_EQ(l.rc == 0, l.kw() != nullptr) << c.text;
    }
}

// Labels go out in wake-up results, which are UTF-8: a GBK keyword text (as older keyword files and
// the shipped one hold it) is converted, in the keyed and in the old form; a UTF-8 text or one in
// neither form stays as it is; a long converted text is cut at a character boundary.
TEST_F(KeywordRes, LabelsAreUtf8WhateverTheFileHolds) {
    const std::string gbk = "\xC4\xE3\xBA\xC3";  // "ni hao" in GBK
    const std::string utf8 = "\xE4\xBD\xA0\xE5\xA5\xBD";
    auto with_crc = [](const std::string& body) {
        return body + ",\"CRC\":" + std::to_string(IVW::ResLoader_KeyWord::get_crc_code(body.data(), body.size()));
    };
    // The old form puts the bare number after a last comma, where the keyed form names it.
    auto old_form = [](const std::string& body) {
        return body + "," + std::to_string(IVW::ResLoader_KeyWord::get_crc_code(body.data(), body.size()));
    };
    std::string long_gbk;
    // Every character grows from two bytes to three. At most 191 bytes are kept: 63 characters
    // take 189, and a 64th would need 192, so the cut falls after the 63rd.
    for (int i = 0; i < 95; ++i) long_gbk += gbk.substr(0, 2);  // 190 bytes, 285 in UTF-8
    std::string long_utf8;
    for (int i = 0; i < 63; ++i) long_utf8 += utf8.substr(0, 3);  // the 63 whole characters of 191 bytes
    // The CRC is computed over the bytes as the file holds them, before any conversion. The lone
    // \x80 is neither valid GBK nor valid UTF-8 and has to come through unchanged.
    struct Case {
        std::string text;
        std::string label;
    } cases[] = {
        {with_crc("1 2 ,\"CM\":5,\"Keyword\":" + gbk + ",\"ID\":1"), utf8},
        {with_crc("1 2 ,\"CM\":5,\"Keyword\":" + utf8 + ",\"ID\":1"), utf8},
        {with_crc("1 2 ,\"CM\":5,\"Keyword\":plain,\"ID\":1"), "plain"},
        {with_crc("1 2 ,\"CM\":5,\"Keyword\":\x80,\"ID\":1"), "\x80"},
        {with_crc("1 2 ,\"CM\":5,\"Keyword\":" + long_gbk + ",\"ID\":1"), long_utf8},
        {old_form("1 2,300," + gbk), utf8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LoadedKw l("IVW_KEYWORD", stored(c.text));
        ASSERT_EQ(l.rc, 0);
        ASSERT_EQ(l.kw()->label_count, 2);
        // Label 0 is the entry every net starts with, so the only keyword's text is at 1.
        EXPECT_EQ(std::string(l.kw()->labels[1]), c.label);
        EXPECT_EQ(l.kw()->arcs[0].label_index, 1);
    }
}

TEST_F(KeywordRes, KindsComeFromTheDecoderMap) {
    // With the map empty, the type name cannot be resolved, and a text that is otherwise valid is
    // refused.
    IVW::DecResParserSingleton::get_inst().res_map_.clear();
    LoadedKw before("IVW_KEYWORD", stored(keyed(kLine1, kCrc1)));
    EXPECT_EQ(before.rc, RES_MGR_ERROR_INVALID_LENGTH);
    fill_kinds();
    // Content resources are accepted without their bytes being parsed as keyword lines.
    LoadedKw content("IVW_CONTENT", "anything");
    EXPECT_EQ(content.rc, 0);
    LoadedKw empty("IVW_KEYWORD", "");
    EXPECT_EQ(empty.rc, RES_MGR_ERROR_INVALID_PARA_VALUE);
    // Empty lines are skipped and give a net without entries, unlike zero bytes of input, which
    // are refused, and unlike a line of spaces, which counts as a broken entry.
    LoadedKw none("IVW_KEYWORD", stored("\n\n"));
    ASSERT_EQ(none.rc, 0);
    EXPECT_EQ(none.kw()->arc_count, 0);
    EXPECT_EQ(none.kw()->label_count, 1);
}

TEST_F(KeywordRes, SaveBufferLengths) {
    LoadedKw a("IVW_KEYWORD", stored(keyed(kLine1, kCrc1)));
    ASSERT_EQ(a.rc, 0);
    size_t len = keyed(kLine1, kCrc1).size() + 1;  // the line and its "\n"
    unsigned n = 0;
    EXPECT_EQ(a.loader.save(a.res, nullptr, 0, n), 0);
    // The length query includes room for a terminator, while the save below reports only the
    // characters written: len + 1 against len.
    EXPECT_EQ(n, len + 1);
    std::string buf(len + 1, '\0');
    // Exactly len bytes would hold the text but not its terminator, so this is the largest buffer
    // that must still be refused.
    EXPECT_EQ(a.loader.save(a.res, &buf[0], static_cast<unsigned>(len), n), RES_MGR_ERROR_BUFFER_SMALL);
    EXPECT_EQ(a.loader.save(a.res, &buf[0], static_cast<unsigned>(len + 1), n), 0);
    EXPECT_EQ(n, len);
    EXPECT_EQ(plain(buf.data(), n), keyed(kLine1, kCrc1) + "\n");
}

// A filler net of s entries as the update's dependency.
struct FillerDep {
    // Only arc_count is set, since the enrolment update below needs just the number of filler
    // entries. The net is handed to the resource, and the destructor releases both through the
    // filler loader.
    explicit FillerDep(int s) {
        res = new IVW::GeneralResourceLink(key_of(1, "IVW_FILLER"), "");
        IVW::FillerNet* net = new IVW::FillerNet();
        net->arc_count = s;
        res->res_data = net;
    }
    ~FillerDep() { IVW::ResLoader_Filler(nullptr).unload(res); }
    IVW::GeneralResourceLink* res;
};

// A speech resource holds at most five enrolments, and an update past the fifth overwrites the
// oldest slot.
TEST_F(KeywordRes, EnrolmentRingOfFive) {
    LoadedKw sp("IVW_SPEECH", "");
    ASSERT_EQ(sp.rc, 0);
    EXPECT_EQ(sp.kw()->arc_count, 0);
    EXPECT_EQ(sp.kw()->label_count, 1);
    FillerDep filler(20);  // numbers above 16 separate runs
    IVW::Res* deps[] = {filler.res};
    // 99 and 17 are the separators, leaving the runs 1 2 3, then 4 to 8, then 9 to 13. The last
    // two are both five long, so the case also settles the tie.
    std::string u = "1 2 3 99 4 5 6 7 8 17 9 10 11 12 13,300,first\n";
    ASSERT_EQ(sp.loader.update(sp.res, u.data(), static_cast<unsigned>(u.size()), deps, 1), 0);
    // This pointer is read again after the later updates, so the test also relies on update
    // changing the net in place.
    KeywordNet* n = sp.kw();
    ASSERT_EQ(n->arc_count, 1);
    EXPECT_EQ(n->arcs[0].state_count, 5);
    EXPECT_EQ(n->arcs[0].states[0], 4) << "the earliest longest run";
    EXPECT_EQ(n->arcs[0].states[5], -1);
    EXPECT_EQ(n->arcs[0].cm_threshold, 300);
    EXPECT_STREQ(n->labels[1], "first");
    // Five more enrolments make six in all. The first four fill slots 1 to 4 and the sixth wraps
    // round to slot 0, reusing its label index, so the labels stay at 5 + 1.
    for (int i = 2; i <= 6; ++i) {
        std::string v = std::to_string(i) + " " + std::to_string(i) + ",10,w" + std::to_string(i) + "\n";
        ASSERT_EQ(sp.loader.update(sp.res, v.data(), static_cast<unsigned>(v.size()), deps, 1), 0);
    }
    EXPECT_EQ(n->arc_count, 5);
    EXPECT_EQ(n->label_count, 6);
    EXPECT_EQ(n->arcs[0].states[0], 6) << "the sixth enrolment takes slot 0";
    EXPECT_STREQ(n->labels[1], "w6");
    EXPECT_EQ(n->arcs[0].label_index, 1);

    // A null entry in the dependency list and an empty list are told apart by their error codes.
    IVW::Res* none[] = {nullptr};
    EXPECT_EQ(sp.loader.update(sp.res, u.data(), static_cast<unsigned>(u.size()), none, 1),
              RES_MGR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(sp.loader.update(sp.res, u.data(), static_cast<unsigned>(u.size()), nullptr, 0), RES_MGR_ERROR_NOT_EXIST);
    // Loading does not wrap as updating does: a stored text with six entries is refused as a
    // whole.
    std::string six;
    for (int i = 0; i < 6; ++i) six += keyed(kLine2, kCrc2) + "\n";
    LoadedKw big("IVW_SPEECH", stored(six));
    EXPECT_EQ(big.rc, RES_MGR_ERROR_INVALID_LENGTH);
}

TEST_F(KeywordRes, ThresholdParameters) {
    LoadedKw a("IVW_KEYWORD", stored(keyed(kLine1, kCrc1) + "\n" + keyed(kLine2, kCrc2)));
    ASSERT_EQ(a.rc, 0);
    // The value is "index:threshold", with the index counted from 0, so this changes only the
    // second entry.
    EXPECT_EQ(a.loader.set_parameter(a.res, "wres_keyword_ncm", "1:250"), 0);
    EXPECT_EQ(a.kw()->arcs[1].cm_threshold, 250);
    EXPECT_EQ(a.kw()->arcs[0].cm_threshold, 600);
    // Characters after the number are a format error, while index 2 in a net of two entries is
    // well formed but out of range.
    EXPECT_EQ(a.loader.set_parameter(a.res, "wres_keyword_ncm", "0:5x"), RES_MGR_ERROR_VALUE_FORMAT);
    EXPECT_EQ(a.loader.set_parameter(a.res, "wres_keyword_ncm", "2:5"), RES_MGR_ERROR_INVALID_PARA_VALUE);
    // The pieces are applied one by one from the left: "0:7" takes effect before "1", which has no
    // colon, is refused. Callers cannot count on all or nothing.
    EXPECT_EQ(a.loader.set_parameter(a.res, "wres_keyword_passs2ncm", "0:7,1"), RES_MGR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(a.kw()->arcs[0].pass2_margin, 7) << "pieces before the failing one stay";
    EXPECT_EQ(a.loader.set_parameter(a.res, nullptr, "1"), RES_MGR_ERROR_INVALID_PARA_VALUE);
    char out[64];
    EXPECT_EQ(a.loader.get_parameter(a.res, "wres_keyword_ncm", out, sizeof(out)), 0);
    EXPECT_STREQ(out, "x, id : 0, nCm: 600\n") << "absorbing entries are left out";
    // The listing is 20 characters long including its newline, so with the terminator it needs 21
    // bytes and 20 is one too few.
    EXPECT_EQ(a.loader.get_parameter(a.res, "wres_keyword_ncm", out, 20), RES_MGR_ERROR_INVALID_PARA_VALUE);
    EXPECT_EQ(a.loader.get_parameter(a.res, "wres_keyword_confidence_thres", out, 20),
              RES_MGR_ERROR_INVALID_PARA_VALUE);
}

// A filler file: the outer header with its magic and the digest of the stored text.
std::string filler_file(const std::string& text, const char* magic = "corvane") {
    // The digest is taken over the text as stored, after the byte substitution, so a loader has to
    // check it before decoding.
    std::string body = stored(text);
    std::string h(RES_OUTER_HEADER_SIZE, '\0');
    memcpy(&h[0], magic, strlen(magic));
    std::string d = STDMD5::MD5(body.data(), static_cast<unsigned>(body.size())).hexdigest();
    // Copies the 32 hex digits to offset 20 without a terminator; the rest of the header stays
    // zero, which also ends the magic.
    memcpy(&h[20], d.data(), 32);
    return h + body;
}

TEST(FillerRes, Entries) {
    // The first line has only a state, the second all three fields. The line holding one space
    // gives no entry, and the comma that opens the last line is skipped, so 9 is its first state.
    LoadedFiller f("IVW_FILLER", filler_file("5\n1 2 3 4,-7,longlabel\n \n,9 8,0,longlabelX\n"));
    ASSERT_EQ(f.rc, 0);
    IVW::FillerNet* n = f.net<IVW::FillerNet>();
    ASSERT_EQ(n->arc_count, 3);
    const IVW::Filler_Arc& a = n->arcs[0];
    EXPECT_EQ(a.state_first, 5);
    // A missing second state reads as -1, while state_count still gives the full number: 4 for "1
    // 2 3 4", of which only the first two are kept in these fields.
    EXPECT_EQ(a.state_second, -1);
    EXPECT_EQ(a.state_count, 1);
    EXPECT_EQ(a.label_index, 0);
    EXPECT_EQ(a.penalty, 0);
    EXPECT_EQ(n->arcs[1].state_second, 2);
    EXPECT_EQ(n->arcs[1].state_count, 4);
    EXPECT_EQ(n->arcs[1].penalty, -7);
    EXPECT_EQ(n->arcs[2].state_first, 9);
    EXPECT_EQ(n->arcs[1].label_index, 1);
    // The stored labels are cut to seven characters and would look alike here; the two texts
    // differ only in their tenth character.
    EXPECT_EQ(n->arcs[2].label_index, 2) << "labels are told apart by their whole text";
    EXPECT_STREQ(n->labels[1], "longlab");
    EXPECT_EQ(f.loader.set_parameter(f.res, "a", "b"), 0);
}

TEST(FillerRes, BrokenFiles) {
    std::string changed = filler_file("5 6\n7 8\n");
    // Flips one bit of the stored text after the digest was made, leaving the header itself
    // intact.
    changed[RES_OUTER_HEADER_SIZE + 2] ^= 1;
    // The seven right letters are followed by "!" where a zero byte belongs, so a comparison of
    // only seven characters would wrongly accept it.
    std::string nonul = filler_file("5\n", "corvane!");
    struct Case {
        std::string bytes;
        int rc;
    } cases[] = {
        {changed, RES_MGR_ERROR_CHECK},
        {nonul, RES_MGR_ERROR_CHECK},
        {filler_file("5\n").substr(0, 83), RES_MGR_ERROR_CHECK},
        {filler_file("5\n,,,\n"), RES_MGR_ERROR_FILE},
        {filler_file(""), 0},
    };
    // The remaining cases are a file cut to 83 bytes, a line of commas alone, and a header with no
    // text after it. The last loads without error, so an empty filler is valid where an empty
    // keyword file is not.
    for (const Case& c : cases) {
        LoadedFiller f("IVW_FILLER", c.bytes);
        EXPECT_EQ(f.rc, c.rc);
    }
}

}  // namespace
