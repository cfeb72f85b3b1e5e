// The decoding-graph loaders.
#include "res_wfst.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "ivw_cfg.h"
#include "log/logging.h"
#include "md5.h"
#include "res_format.h"
#include "res_keyword.h"

namespace IVW {

namespace {

// Loads a decoding-graph container from a file and parses three kinds of stand-alone payload:
// state maps, tri-phone tables and word symbols. The container loader walks the file's records,
// keeps the graph in a WfstNet, and hands a state-map record to the manager as a resource of its
// own, which the container's link lists and its unload deletes again. The stand-alone loaders
// share one path: unpack and decrypt into a temporary buffer, check sizes and offsets while
// copying out of it, then store the finished structure in the link's res_data. Unload casts
// res_data back to that type, frees it, then deletes the link.
const char kWfstType[] = "WfstRes";
// The number half of the state map's manager key. It is fixed, so containers loaded into one
// manager share a single state-map key.
const int kStateMapId = 11;

// Copies the bytes instead of casting the pointer, because the values may sit at odd addresses.
// The result is signed and in the machine's own byte order.
int16_t s16_at(const char* p) {
    int16_t v;
    memcpy(&v, p, 2);
    return v;
}

// The compare is bounded by the field's size, so a type that fills the field without a terminator
// is not read past its end.
bool type_is(const Res_Header_V3& h, const char* name) { return strncmp(h.type, name, sizeof(h.type)) == 0; }

// Logs and hands back the format error in one expression, so that a failed check can be written as
// a single return.
int fail(const char* op, const char* text) {
    IVW_LOG(ERROR) << op << text << " ERROR: ret = " << RES_MGR_ERROR_FORMAT;
    return RES_MGR_ERROR_FORMAT;
}

// Unpacks a stand-alone payload into a buffer of its own reported length and decodes it.
bool unpack_payload(const char* block, unsigned avail, std::unique_ptr<char[]>& out, unsigned& n) {
    char* buf = nullptr;
    n = MySnappy::IvwUnzip(block, avail, &buf);
    // The buffer gets its owner before n is looked at, so it is released whether or not unpacking
    // worked. On failure n is 0, which is what the parsers go by.
    out.reset(buf);
    if (n != 0) En_decrpter::decrypt_data(buf, n);
    return n != 0;
}

// Checks the graph blob's layout against its n unpacked bytes and sets the net's pointers.
int bind_graph(WfstNet& net, unsigned n) {
    // The blob is a header, g state records, h end states of 4 bytes, then arcs up to the end.
    // Counts and indexes are checked here once, so code that walks the graph can follow them
    // without leaving the blob.
    const char* d = net.data;
    if (n < kWfstBlobHeader) return fail("wLoadWfstResNew", " | graph blob shorter than its header");
    if (s16_at(d) != kWfstVersion)
        return fail("wLoadWfstResNew", " | wfst head version not matched, please check your resource");
    // The counts are widened to 64 bits so that the products in arcs_at cannot wrap before being
    // compared with n.
    uint64_t g = u32_at(d + 16), h = u32_at(d + 20);
    uint64_t arcs_at = kWfstBlobHeader + kWfstStateRecord * g + 4 * h;
    // Both counts are later stored as int, hence the upper limit. Rejecting arcs_at above n also
    // keeps the subtraction for arc_num from going below zero.
    if (g > 0x7FFFFFFF || h > 0x7FFFFFFF || arcs_at > n)
        return fail("wLoadWfstResNew", " | state or end-state count beyond the graph blob");
    // The blob does not state its arc count; it follows from the bytes left over. A tail shorter
    // than one arc record is ignored.
    uint64_t arc_num = (n - arcs_at) / kWfstArcRecord;
    for (uint64_t i = 0; i < g; ++i) {
        const unsigned char* s = reinterpret_cast<const unsigned char*>(d + kWfstBlobHeader + kWfstStateRecord * i);
        // Bytes 1 to 3 hold a signed 24-bit first arc, low byte first. They are placed in the top
        // of the word and shifted down so the sign is kept: 05 00 00 gives 0x500 >> 8 = 5, and FF
        // FF FF gives -1.
        int32_t first = static_cast<int32_t>(static_cast<uint32_t>(s[1]) << 8 | static_cast<uint32_t>(s[2]) << 16 |
                                             static_cast<uint32_t>(s[3]) << 24) >>
                        8;
        uint32_t count = static_cast<uint32_t>(s[4]) | static_cast<uint32_t>(s[5]) << 8;
        // A state without arcs may carry any first index, such as -1. With first 5 and count 2 the
        // state uses arcs 5 and 6, so arc_num must be at least 7.
        if (count != 0 && (first < 0 || static_cast<uint64_t>(first) + count > arc_num))
            return fail("wLoadWfstResNew", " | a state's arcs lie outside the graph blob");
    }
    const char* ends = d + kWfstBlobHeader + kWfstStateRecord * g;
    for (uint64_t i = 0; i < h; ++i) {
        int32_t e = static_cast<int32_t>(u32_at(ends + 4 * i));
        if (e < 0 || static_cast<uint64_t>(e) >= g) return fail("wLoadWfstResNew", " | end state out of range");
    }
    // The net is filled in after the last check has passed. These pointers lead into net.data and
    // own nothing, so they are valid just as long as that buffer.
    net.nodes = net.data + kWfstBlobHeader;
    net.node_num = static_cast<int>(g);
    net.end_nodes = net.data + kWfstBlobHeader + kWfstStateRecord * g;
    net.end_node_num = static_cast<int>(h);
    net.arcs = net.data + arcs_at;
    net.arc_num = static_cast<unsigned>(arc_num);
    net.aux_count = u32_at(d + 24);
    net.max_level = s16_at(d + 28);
    return 0;
}

}  // namespace

// Also takes a net whose load failed halfway: data is the one buffer it owns, and nodes, end_nodes
// and arcs merely point into it.
void free_wfst_net(WfstNet* net) {
    if (net == nullptr) return;
    delete[] net->data;
    delete net;
}

int ResLoaderWfstFamily::set_parameter(Res* res, const char* name, const char* value) {
    return check_loader_params(res, name, value);
}

int ResLoaderWfstFamily::get_parameter(const Res* res, const char* name, char* buffer, int) {
    return check_loader_params(res, name, buffer);
}

// ---- container ----------------------------------------------------------------------------------

int ResLoader_Wfst::load(Res*& res, const char* path, int length, const WREC_RES_SET&, const Res**, int) {
    // Replaces the base class's file load, so the file is read here record by record and not as
    // one block. The length is tested for being positive but does not limit the reads; those end
    // with the file.
    if (length < 1) {
        IVW_LOG(ERROR) << "the length of the file to be read should be greater than 0"
                       << " ERROR: ret = " << RES_MGR_ERROR_FORMAT;
        return RES_MGR_ERROR_FORMAT;
    }
    // The link must exist before the call, since this loader fills it and does not create it.
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "wfst res link should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_FORMAT;
        return RES_MGR_ERROR_FORMAT;
    }
    FILE* f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr) {
        IVW_LOG(ERROR) << "open file failed, file_url = " << (path != nullptr ? path : "")
                       << " ERROR: ret = " << RES_MGR_ERROR_FORMAT;
        return RES_MGR_ERROR_FORMAT;
    }
    Res_Header_V3 h;
    bool whole = fseek(f, 0, SEEK_SET) == 0 && fread(&h, 1, sizeof(h), f) == sizeof(h);
    fclose(f);
    if (!whole) return fail("load", " | container header cannot be read");
    // The header's digest is 32 characters without a terminator, so one is added. The container
    // takes its digest from its header; nothing is hashed for it here.
    char digest[33];
    memcpy(digest, h.md5, 32);
    digest[32] = '\0';
    res->set_md5(digest);
    WfstNet* net = new WfstNet();
    // The header read above serves the digest and the type test. The record loader opens the path
    // again and reads from offset 0 itself.
    int r = type_is(h, kWfstType) ? wLoadWfstResNew(path, 0, net, link) : RES_MGR_ERROR_FORMAT;
    if (r != 0) {
        IVW_LOG(ERROR) << "wLoadWfstNet failed"
                       << " ERROR: ret = " << r;
        // Until the assignment to res_data the net belongs to this method, so a failed load has to
        // free it here, along with any graph bytes already attached.
        free_wfst_net(net);
        return r;
    }
    link->res_data = net;
    return 0;
}

// Reads the container header at offset, then sub_count records, each a header followed, except for
// G2P, by a payload padded to 4 bytes. On an error the net may be partly filled; it stays the
// caller's to free.
int ResLoader_Wfst::wLoadWfstResNew(const char* path, unsigned offset, WfstNet*& net, GeneralResourceLink* link) {
    // The file is closed on every return path; a null handle from a failed open is not passed to
    // fclose.
    std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(path, "rb"), fclose);
    Res_Header_V3 h;
    if (!f || fseek(f.get(), static_cast<long>(offset), SEEK_SET) != 0 || fread(&h, 1, sizeof(h), f.get()) != sizeof(h))
        return fail("wLoadWfstResNew", " | container header cannot be read");
    if (!type_is(h, kWfstType)) {
        IVW_LOG(ERROR) << "Res_type err";
        return RES_MGR_ERROR_FORMAT;
    }
    const unsigned records = h.sub_count;
    for (unsigned i = 0; i < records; ++i) {
        Res_Header_V3 rh;
        if (fread(&rh, 1, sizeof(rh), f.get()) != sizeof(rh))
            return fail("wLoadWfstResNew", " | file ends inside a record header");
        if (strncmp(rh.magic, RES_MAGIC, sizeof(rh.magic)) != 0) {
            IVW_LOG(ERROR) << "wLoadWfstRes error, res format error";
            return RES_MGR_ERROR_FORMAT;
        }
        // No payload is read for this type, so the next record header is expected directly behind
        // this one.
        if (type_is(rh, "G2P")) continue;
        const uint64_t P = rh.payload_len;
        const uint64_t S = static_cast<uint64_t>(rh.unpacked_len) + 4096;
        // A record must fit the buffer its header describes (P is checked first: rounding a
        // 64-bit length up could wrap).
        if (P > S || (P + 3) / 4 * 4 > S || rh.unpacked_len > kMaxUnpackedLength)
            return fail("wLoadWfstResNew", " | record larger than its buffer");
        // Payloads are padded to a multiple of 4 in the file: P = 10 gives R = 12. Reading R bytes
        // leaves the file at the next header, while just the P real bytes are passed on.
        const uint64_t R = (P + 3) / 4 * 4;
        std::unique_ptr<char[]> payload(new char[R + 1]);
        if (fread(payload.get(), 1, R, f.get()) != R) return fail("wLoadWfstResNew", " | file ends inside a record");
        if (type_is(rh, "WFSTNETRES")) {
            // net->data is the sole owner of the graph bytes, so a second graph would lose the
            // first buffer and leave the bound pointers on the wrong one.
            if (net->data != nullptr) return fail("wLoadWfstResNew", " | a second graph record");
            // The payload is unpacked from its own copy: unpacking in place over its own input
            // is not something the block format promises to survive.
            net->data = new char[S];
            unsigned n =
                MySnappyEsr::UnzipWfst(payload.get(), static_cast<unsigned>(P), &net->data, static_cast<unsigned>(S));
            int r = 0;
            if (n == 0) {
                r = fail("wLoadWfstResNew", " | Unzip wfst resource failed, data length is 0");
            } else {
                // The order matters: unpack, decrypt, hash, bind. The record's MD5 is that of the
                // decrypted bytes, and bind_graph reads plain values.
                En_decrpter::decrypt_data(net->data, n);
                if (CFG_RES::get_inst().wres_param_is_calc_md5 &&
                    STDMD5::MD5(net->data, n).hexdigest() != std::string(rh.md5, 32))
                    r = fail("wLoadWfstResNew", " | Unzip wfst resource failed, check md5 failed");
                else
                    r = bind_graph(*net, n);
            }
            if (r != 0) {
                IVW_LOG(ERROR) << "resLoader_wfst::wLoadWfstNetResNew | load net err";
                return r;
            }
            continue;
        }
        // The payload has already been read by now, so skipping a record here still leaves the
        // file at the next header.
        if (!type_is(rh, "TRIPHO2STATEID")) continue;  // word and tri-phone symbols are not kept here
        // Tested before the add, so that the list cannot overflow and no map is given to the
        // manager without a free slot for it.
        if (link->sub_res_num >= WREC_RES_SUB_MAX) return fail("wLoadWfstResNew", " | too many state maps");
        WREC_RES_SET key;
        memset(&key, 0, sizeof(key));
        // Starting from a zeroed key and copying at most WREC_RES_TYPE_SIZE - 1 characters keeps
        // the category name terminated.
        key.nResID_ = kStateMapId;
        memcpy(key.szResType_, rh.type, strnlen(rh.type, WREC_RES_TYPE_SIZE - 1));
        // The map is loaded through the manager while this load is still running, which works
        // because the manager does not hold its mutex during a load. Without a manager the error
        // ends the load before mgr is used below.
        int c = mgr != nullptr ? mgr->Res_addM(key, payload.get(), static_cast<unsigned>(P), nullptr, 0, 0)
                               : RES_MGR_ERROR_NULL_HANDLE;
        if (c != 0) {
            IVW_LOG(ERROR) << "Load mapping res failed, ret = " << c;
            return c;
        }
        // The manager keeps one map under the fixed key and answers a second record's add as
        // already loaded: that is the map listed already, and listing it again would have the
        // unload delete it twice. The first record's map is the one kept.
        Res* sub = dynamic_cast<Res*>(mgr->Res_query(key));
        if (sub != nullptr &&
            std::find(link->sub_res, link->sub_res + link->sub_res_num, sub) == link->sub_res + link->sub_res_num)
            link->sub_res[link->sub_res_num++] = sub;
    }
    return 0;
}

// Frees the graph, then asks the manager to delete the listed maps by key, and deletes the link
// last because the list lives inside it. The results of the deletes do not change the return
// value.
int ResLoader_Wfst::unload(Res* res) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "ResLoader_Wfst::unload | WFST link should not be NULL";
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    if (link->res_data == nullptr) {
        IVW_LOG(ERROR) << "ResLoader_Wfst::unload | WFST link should not be NULL";
        delete link;
        return 0;
    }
    free_wfst_net(static_cast<WfstNet*>(link->res_data));
    link->res_data = nullptr;
    // Every key is copied before the first delete, which frees its object; a key listed twice is
    // deleted once.
    WREC_RES_SET keys[WREC_RES_SUB_MAX];
    int key_num = 0;
    const ResSetCmp less;
    for (int i = 0; i < link->sub_res_num && i < WREC_RES_SUB_MAX; ++i) {
        if (link->sub_res[i] == nullptr) continue;
        const WREC_RES_SET k = link->sub_res[i]->get_res_set();
        bool seen = false;
        // ResSetCmp gives an order, not equality: two keys are the same when neither sorts before
        // the other.
        for (int j = 0; j < key_num && !seen; ++j) seen = !less(keys[j], k) && !less(k, keys[j]);
        if (!seen) keys[key_num++] = k;
    }
    for (int j = 0; j < key_num && mgr != nullptr; ++j) mgr->Res_delete(keys[j]);
    delete link;
    return 0;
}

// ---- state map ----------------------------------------------------------------------------------

int ResLoader_TriPhone2StateId::load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET&, const Res**,
                                         int, int offset) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "MappingLink should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_FORMAT;
        return RES_MGR_ERROR_FORMAT;
    }
    std::unique_ptr<char[]> buf;
    unsigned n = 0;
    unpack_payload(data + offset, length, buf, n);
    StateIdMap* map = new StateIdMap();
    // Each state id takes 2 bytes, and an odd last byte is dropped: 7 bytes give 3 states. With n
    // = 0 the map has no states and the buffer is not touched.
    map->state_num = static_cast<int>(n / 2);
    map->state_ids = new int[map->state_num];
    // The ids are signed 16-bit values widened to int, so FF FF becomes -1.
    for (int i = 0; i < map->state_num; ++i) map->state_ids[i] = s16_at(buf.get() + 2 * i);
    link->res_data = map;
    return 0;
}

int ResLoader_TriPhone2StateId::unload(Res* res) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "unload"
                       << " | MappingLink should not be NULL";
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    // The cast is not checked at run time, so it must name the type load_imp stored. A link whose
    // load failed may hold no map and is still deleted.
    StateIdMap* map = static_cast<StateIdMap*>(link->res_data);
    if (map != nullptr) {
        delete[] map->state_ids;
        delete map;
    }
    delete link;
    return 0;
}

// ---- tri-phone symbols --------------------------------------------------------------------------

int ResLoader_Triphone::load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET&, const Res**, int,
                                 int offset) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "ResLoader_Triphone::load | triphResource link should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_FORMAT;
        return RES_MGR_ERROR_FORMAT;
    }
    std::unique_ptr<char[]> buf;
    unsigned n = 0;
    unpack_payload(data + offset, length, buf, n);
    // Owned locally while parsing, so a refused table is freed on return; release passes it to the
    // link once it is complete. If unpacking failed, the null buffer is turned down by
    // load_mem_res.
    std::unique_ptr<TriphsymsChineseRes> syms(new TriphsymsChineseRes());
    int r = syms->load_mem_res(buf.get(), n);
    if (r != 0) return r;
    link->res_data = syms.release();
    return 0;
}

int ResLoader_Triphone::unload(Res* res) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "ResLoader_Str::load | StrRes link should not be NULL";
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    delete static_cast<TriphsymsChineseRes*>(link->res_data);
    delete link;
    return 0;
}

// The payload is a header, l1 bytes of 32-bit table words, a second header, then l2 bytes of phone
// names; each length stands at byte 96 of its header. Everything kept is copied, so the payload
// may be freed afterwards.
int TriphsymsChineseRes::load_mem_res(const char* p, unsigned n) {
    const char* op = "TriphsymsChineseRes::load_mem_res";
    if (p == nullptr || n < RES_HEADER_V3_SIZE) return fail(op, " | tri-phone table header missing");
    uint64_t l1 = u32_at(p + 96);
    // The second header must lie inside the payload before its length is read. The 64-bit l1 keeps
    // the sum from wrapping.
    if (l1 % 4 != 0 || RES_HEADER_V3_SIZE + l1 + RES_HEADER_V3_SIZE > n)
        return fail(op, " | tri-phone table beyond the payload");
    const char* second = p + RES_HEADER_V3_SIZE + l1;
    uint64_t l2 = u32_at(second + 96);
    if (2 * RES_HEADER_V3_SIZE + l1 + l2 > n) return fail(op, " | phone names beyond the payload");
    triphone_table.resize(l1 / 4);
    if (l1 != 0) memcpy(triphone_table.data(), p + RES_HEADER_V3_SIZE, l1);
    phone_names.assign(second + RES_HEADER_V3_SIZE, second + RES_HEADER_V3_SIZE + l2);
    phone_map.clear();
    phone_list.clear();
    // Names are separated by zero bytes and numbered in order: "sil", 0, "a", 0 gives sil 0 and a
    // 1. The last name may lack its terminator. If a name occurs twice, the list keeps both but
    // the map gives the later index.
    for (size_t at = 0; at < l2;) {
        size_t e = at;
        while (e < l2 && phone_names[e] != '\0') ++e;
        std::string name(phone_names.data() + at, e - at);
        phone_map[name] = static_cast<int>(phone_list.size());
        phone_list.push_back(name);
        at = e + 1;
    }
    phone_num = static_cast<int>(phone_list.size());
    // The table opens with one index word for each pair of left and center phones, so 3 phones
    // need at least 9 words. get_triphoneID relies on this and does not test the index again.
    if (static_cast<uint64_t>(phone_num) * phone_num > triphone_table.size())
        return fail(op, " | tri-phone table lacks its index words");
    auto sil = phone_map.find("sil");
    sil_id = sil == phone_map.end() ? 0 : sil->second;
    // Comes last because the lookup needs the table and phone_num in place. With no phones at all
    // the result is -1.
    sil_triphone_id = get_triphoneID(sil_id, sil_id, sil_id);
    return 0;
}

// Finds the run of entries for a left and center phone, then searches it for the right one. The
// right phone is not range-checked: an unknown one is simply not found and gives -1.
int TriphsymsChineseRes::get_triphoneID(int left, int center, int right) const {
    if (left < 0 || center < 0 || left >= phone_num || center >= phone_num) return -1;
    uint32_t w = triphone_table[static_cast<size_t>(left) * phone_num + center];
    // An index word packs a signed start in its low 23 bits and a signed length in the top 9. For
    // example 0x01800028 gives start 40 and length 3. The start counts from the beginning of the
    // whole table, index words included.
    int start = static_cast<int32_t>(w << 9) >> 9;
    int len = static_cast<int32_t>(w) >> 23;
    return binary_find_triphone_id(start, len, right);
}

int TriphsymsChineseRes::binary_find_triphone_id(int start, int count, int right) const {
    // A run outside the table is a broken table: nothing is found in it.
    if (start < 0 || count <= 0 || static_cast<size_t>(start) + count > triphone_table.size()) return -1;
    // The run must be sorted by ascending signed key for the halving to work. A run of 3 at 40 is
    // probed first at 41, then at 40 or 42.
    int lo = start, hi = start + count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        uint32_t e = triphone_table[mid];
        // An entry holds the right phone in its low 10 bits and the tri-phone id in the upper 22,
        // both signed: 7173 = 7 * 1024 + 5 means phone 5, id 7.
        int key = static_cast<int32_t>(e << 22) >> 22;
        if (key == right) return static_cast<int32_t>(e) >> 10;
        if (key < right)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// The name needs no terminator, since its length is given. An unknown name gives -1.
int TriphsymsChineseRes::get_phone(const char* name, unsigned length) const {
    auto it = phone_map.find(std::string(name, length));
    return it == phone_map.end() ? -1 : it->second;
}

int TriphsymsChineseRes::get_phone(const char* name) const {
    return get_phone(name, static_cast<unsigned>(strlen(name)));
}

const char* TriphsymsChineseRes::get_phone(int index) const {
    // The returned text belongs to phone_list, so it is valid until the table is loaded again or
    // destroyed.
    return index >= 0 && index < phone_num ? phone_list[index].c_str() : nullptr;
}

// ---- word symbols -------------------------------------------------------------------------------

int WordSymsRes::loadMemRes(const char* p, unsigned n) {
    const char* op = "WordSymsRes::loadMemRes";
    if (p == nullptr || n < 64) return fail(op, " | word symbol header missing");
    // The payload opens with 16 words: section offsets from the payload's start in w[2] to w[10],
    // counts in w[11] and w[12], and byte sizes in w[13] to w[15].
    uint32_t w[16];
    memcpy(w, p, sizeof(w));
    const int version = static_cast<int>(w[1] & 0xFFFF);
    const uint64_t count = w[11];
    // Every section must lie inside the payload.
    auto inside = [n](uint64_t off, uint64_t len) { return off <= n && len <= n - off; };
    // The sub-word and text sections are tested for version 3 alone, since other versions do not
    // read them. The sub-word stream at w[8] has no stated size, so only its start is tested here
    // and the loop below checks each step.
    if (count > 0x7FFFFFFF || w[12] > 0x7FFFFFFF || !inside(w[2], w[13]) || !inside(w[3], count) ||
        !inside(w[4], 8ull * w[12]) || !inside(w[5], w[14]) || !inside(w[6], count) || !inside(w[7], count) ||
        (version == 3 && (!inside(w[9], count) || !inside(w[10], w[15]) || w[8] > n)))
        return fail(op, " | word symbol section beyond the payload");
    word_num = static_cast<int>(count);
    pair_num = static_cast<int>(w[12]);
    word_text.assign(p + w[2], p + w[2] + w[13]);
    // The extra zero ends the last word even when the section does not. It is added before
    // pointers into word_text are taken, because growing the vector later could move the text.
    word_text.push_back('\0');
    pairs.assign(p + w[4], p + w[4] + 8ull * w[12]);
    word_data.assign(p + w[5], p + w[5] + w[14]);
    words.resize(count);
    word_info.resize(count);
    uint64_t text_at = 0, run_at = 0;
    for (uint64_t i = 0; i < count; ++i) {
        int tl = static_cast<signed char>(p[w[3] + i]);
        int rl = static_cast<signed char>(p[w[7] + i]);
        // Lengths are signed bytes, so one above 127 reads as negative and is refused. The text
        // test also covers the terminator: for "ab", 0, "c" the vector holds 5 bytes, and the
        // second word at 3 with length 1 ends at 4, just inside.
        if (tl < 0 || rl < 0 || text_at + tl >= word_text.size() || run_at + rl > word_data.size())
            return fail(op, " | word text or run beyond its section");
        words[i] = word_text.data() + text_at;
        word_info[i] = {word_data.data() + run_at, static_cast<signed char>(p[w[6] + i])};
        text_at += static_cast<uint64_t>(tl) + 1;
        run_at += static_cast<uint64_t>(rl);
    }
    if (version == 3) {
        text_block.assign(p + w[10], p + w[10] + w[15]);
        text_block.push_back('\0');
        texts.clear();
        texts.reserve(256);
        // Stopping one byte short keeps the added zero from counting as an empty text: "a", 0,
        // "b", 0 plus the added zero yields two texts.
        for (size_t at = 0; at + 1 < text_block.size(); at += strlen(text_block.data() + at) + 1)
            texts.push_back(text_block.data() + at);
        uint64_t e = w[8];
        sub_words.resize(count);
        for (uint64_t i = 0; i < count; ++i) {
            int c = static_cast<signed char>(p[w[9] + i]);
            if (c < 0 || e + c + 1 > n) return fail(op, " | sub-word counts beyond the payload");
            // The stream holds, per word, c + 1 head bytes and then c runs of 4-byte elements,
            // with head[k] giving the length of run k. For c = 2 and lengths 3 and 1, e moves by 3
            // + 12 + 4 = 19 bytes.
            signed char* head = byte_pool.take(static_cast<unsigned>(c) + 1);
            OneSubWord** subs = pointer_pool.take(static_cast<unsigned>(c));
            if (head == nullptr || subs == nullptr) return fail(op, " | too many sub-words");
            memcpy(head, p + e, static_cast<size_t>(c) + 1);
            e += static_cast<uint64_t>(c) + 1;
            for (int k = 1; k <= c; ++k) {
                int m = head[k];
                // The length byte comes from the payload, so its sign and the end of the run are
                // checked before anything is taken from the pool or copied.
                if (m < 0 || e + 4ull * m > n) return fail(op, " | sub-word beyond the payload");
                OneSubWord* run = element_pool.take(static_cast<unsigned>(m));
                if (run == nullptr) return fail(op, " | sub-word too long");
                memcpy(run, p + e, 4ull * m);
                e += 4ull * m;
                subs[k - 1] = run;
            }
            sub_words[i] = {head, subs};
        }
    }
    if (build_index) {
        word_index.reset(new FBSpliterResParser());
        std::vector<uint64_t> hashes;
        hashes.reserve(32768);
        for (int i = 0; i < word_num; ++i) {
            int len = static_cast<int>(strlen(words[i]));
            if (len == 0) continue;
            word_index->longest = std::max(word_index->longest, len);
            // The hash covers the word's bytes without the terminator, with seed 0; a lookup in
            // this index has to hash the same way to match. Empty words are left out.
            hashes.push_back(MurmurHash::MurmurHash64B(words[i], len, 0));
        }
        // Saved and put back around the build, so that longest holds the greatest word length in
        // bytes whatever build_offset_count does to it.
        int longest = word_index->longest;
        word_index->build_offset_count(hashes);
        word_index->longest = longest;
    }
    return 0;
}

int SubResLoader_WordSyms::load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET&, const Res**, int,
                                    int offset) {
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "SubResLoader_WordSyms::load | wordSyms link should not be NULL"
                       << " ERROR: ret = " << RES_MGR_ERROR_FORMAT;
        return RES_MGR_ERROR_FORMAT;
    }
    std::unique_ptr<char[]> buf;
    unsigned n = 0;
    unpack_payload(data + offset, length, buf, n);
    // As with the tri-phone table, a failed parse frees the symbols on return, and the link
    // receives them only when complete.
    std::unique_ptr<WordSymsRes> syms(new WordSymsRes());
    int r = syms->loadMemRes(buf.get(), n);
    if (r != 0) return r;
    link->res_data = syms.release();
    return 0;
}

int SubResLoader_WordSyms::unload(Res* res) {
    // A null resource gets its own log text; the cast below would turn it into a null link and
    // return the same code.
    if (res == nullptr) {
        IVW_LOG(ERROR) << "SubResLoader_WordSyms::unload | wordSymLink should not be NULL";
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    GeneralResourceLink* link = dynamic_cast<GeneralResourceLink*>(res);
    if (link == nullptr) {
        IVW_LOG(ERROR) << "SubResLoader_WordSyms::unload function | pWordSymsLink is NULL err";
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    delete static_cast<WordSymsRes*>(link->res_data);
    delete link;
    return 0;
}

}  // namespace IVW
