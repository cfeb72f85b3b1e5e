/*
 * Keeps loaded resources in a map under a key of type name and id, and hands the work on their
 * contents to loaders. A type name is turned into a number by res_info_table, and the factory
 * turns that number into a loader that lives for one call. One recursive mutex guards the map and
 * the sets of keys being added and deleted; loading, updating, saving and unloading run outside
 * it. A reference count on the resource holds off its deletion, and a read-write lock in the
 * resource keeps saves and updates apart. A manager comes from createResMgr and ends through
 * destroyResMgr, which succeeds once no resource is counted as used.
 */
#include "res_mgr.h"

#include <assert.h>
#include <errno.h>
#include <string.h>

#include <vector>

#include "ivw_cfg.h"
#include "log/logging.h"
#include "perf_log.h"
#include "res_content.h"
#include "res_keyword.h"
#include "resloader_ivw_cnn_vector.h"
#include "resloader_ivw_mlp.h"
#include "resloader_ivw_vpr.h"
#include "res_wfst.h"

// The numbers here must agree with those in Register::init, since the manager looks a name up in
// this table and asks the factory for the resulting number. "IVW_MLP" gives 3, for instance, and
// creater 3 builds a ResLoader_IvwMlp. A name without a registered number passes the category
// check and is refused later, when no loader can be made.
const res_info_t res_info_table[RES_INFO_TABLE_SIZE] = {
    {0, "IVW_FILLER"},      {1, "IVW_KEYWORD"},  {2, "IVW_SPEECH"},   {3, "IVW_MLP"},         {4, "IVW_VID"},
    {5, "IVW_IVECTOR"},     {6, "IVW_GRAM"},     {7, "IVW_CONTENT"},  {8, "IVW_AGE"},         {9, "IVW_GENDER"},
    {10, "IVW_GENDER_MLP"}, {11, "IVW_CNN_AGE"}, {12, "IVW_VPR_MLP"}, {13, "WFST"},           {14, "WORDSYMS"},
    {15, "TRIPHONESYMS"},   {16, "PHONESYMS"},   {17, "STATESYMS"},   {18, "TRIPHO2STATEID"},
};

namespace IVW {

namespace {

// The factory is filled before main.
struct RegisterAtStart {
    // Runs during static initialisation of this unit. The factory is a local static built on first
    // use, so it is ready here whatever the order in which other units are initialised.
    RegisterAtStart() { Register::init(); }
} g_register_at_start;

// The key's category name, bounded even when the caller's field lacks its terminator.
std::string type_of(const WREC_RES_SET& key) {
    return std::string(key.szResType_, strnlen(key.szResType_, WREC_RES_TYPE_SIZE));
}

}  // namespace

// ---- RwLock ------------------------------------------------------------------------------------

RwLock::RwLock() {
    int rs = pthread_rwlock_init(&lock_, nullptr);
    // The check disappears when NDEBUG is set; the cast to void then keeps rs from counting as
    // unused.
    assert(0 == rs);
    (void)rs;
}

RwLock::~RwLock() {
    // POSIX leaves destroying a held lock undefined, so the holder must unlock before the resource
    // that owns this lock is freed.
    int rs = pthread_rwlock_destroy(&lock_);
    assert(0 == rs);
    (void)rs;
}

// Both try calls return at once: 0 when the lock is taken, otherwise a pthread error code such as
// EBUSY. Only a 0 may be followed by the matching unlock.
int RwLock::try_read_lock() { return pthread_rwlock_tryrdlock(&lock_); }
int RwLock::try_write_lock() { return pthread_rwlock_trywrlock(&lock_); }

void RwLock::unlock_read() {
    int rs = pthread_rwlock_unlock(&lock_);
    assert(0 == rs);
    (void)rs;
}

void RwLock::unlock_write() {
    int rs = pthread_rwlock_unlock(&lock_);
    assert(0 == rs);
    (void)rs;
}

// ---- keys and resources ------------------------------------------------------------------------

bool ResSetCmp::operator()(const WREC_RES_SET& a, const WREC_RES_SET& b) const {
    // Id first, then type name, so id 1 "IVW_MLP" sorts before id 2 "IVW_FILLER". Two keys are the
    // same when neither sorts before the other. strncmp stops at a terminator, so leftover bytes
    // behind a short name do not make two keys differ.
    if (a.nResID_ != b.nResID_) return a.nResID_ < b.nResID_;
    return strncmp(a.szResType_, b.szResType_, WREC_RES_TYPE_SIZE) < 0;
}

// A new resource starts unreferenced and owns its count mutex and its read-write lock until the
// destructor. The last byte of the type field is forced to zero, so the stored name is terminated
// even if the caller's key was not.
Res::Res(const WREC_RES_SET& key, const char* u)
    : res_set(key), ref_mutex(new std::recursive_mutex), ref_count(0), rw_lock(new RwLock) {
    res_set.szResType_[WREC_RES_TYPE_SIZE - 1] = 0;
    url[0] = 0;
    if (u != nullptr) {
        // strncpy writes no terminator when the source fills the space, hence the explicit zero; a
        // longer url is cut to WREC_RES_URL_SIZE - 1 characters.
        strncpy(url, u, WREC_RES_URL_SIZE - 1);
        url[WREC_RES_URL_SIZE - 1] = 0;
    }
    memset(md5, 0, sizeof(md5));
}

Res::~Res() {
    delete ref_mutex;
    delete rw_lock;
}

void Res::set_md5(const char* text) {
    if (text == nullptr) return;
    // Room for the 32 hex digits of an MD5 and a terminator. With digests switched off,
    // ResLoader::set_digest passes a text such as "NULLIVW_KEYWORD1" instead; its 16 characters
    // fit and the rest is zero filled, while a text over 32 characters is cut.
    strncpy(md5, text, 32);
    md5[32] = 0;
}

// The count has its own mutex, so users can drop their reference without taking the manager's
// mutex, as release_deps and Res_update do.
int Res::inc_ref_count() {
    std::lock_guard<std::recursive_mutex> lock(*ref_mutex);
    return ++ref_count;
}

int Res::dec_ref_count() {
    std::lock_guard<std::recursive_mutex> lock(*ref_mutex);
    // A surplus release is logged and leaves the count at 0 rather than below it, because
    // Res_delete takes any value other than 0 as still in use. The result 0 therefore means either
    // that the last user left or that there was none.
    if (ref_count <= 0) {
        ref_count = 0;
        IVW_LOG(ERROR) << "dec_ref_count"
                       << " | refCount number should not be negative";
        return 0;
    }
    return --ref_count;
}

int Res::get_ref_count() {
    std::lock_guard<std::recursive_mutex> lock(*ref_mutex);
    return ref_count;
}

GeneralResourceLink::GeneralResourceLink(const WREC_RES_SET& key, const char* url)
    : Res(key, url), res_data(nullptr), sub_res_num(0), out_dim(0) {
    for (int i = 0; i < WREC_RES_SUB_MAX; ++i) sub_res[i] = nullptr;
}

// ---- factory -----------------------------------------------------------------------------------

Factroy_ResLoader& Factroy_ResLoader::get_inst() {
    static Factroy_ResLoader inst;
    return inst;
}

Factroy_ResLoader::~Factroy_ResLoader() {
    for (auto& c : creaters_) delete c.second;
}

// A fresh loader for each call, which the caller deletes. An unregistered number, including the -1
// of category_of, gives null, so the result has to be checked.
ResLoader* Factroy_ResLoader::Create_ResLoader(int number, Res_mgr* mgr) {
    auto it = creaters_.find(number);
    return it == creaters_.end() ? nullptr : it->second->create(mgr);
}

// Takes ownership of creater in both outcomes: the first registration of a number stays, and a
// later one is deleted and answered with false. The caller must not touch the pointer after a
// false.
bool Factroy_ResLoader::Register_Creater(int number, ResLoaderCreater* creater) {
    if (creaters_.count(number) != 0) {
        delete creater;
        return false;
    }
    creaters_[number] = creater;
    return true;
}

// Unlike Register_Creater the newcomer wins, and the previous creater is deleted. The factory
// takes no lock, so a replacement must not run while another thread creates loaders.
void Factroy_ResLoader::Replace_Creater(int number, ResLoaderCreater* creater) {
    auto it = creaters_.find(number);
    if (it != creaters_.end()) delete it->second;
    creaters_[number] = creater;
}

void Register::init() {
    // Each category's loader registers here as it joins the engine (numbers 0-15 and 18;
    // 16 "PHONESYMS" and 17 "STATESYMS" have none).
    Factroy_ResLoader& f = Factroy_ResLoader::get_inst();
    // Several categories share a loader class: 1 and 2, then 3, 8 and 9, then 10 to 12. A change
    // to one of those classes affects each category it is registered for.
    f.Register_Creater(0, new ConcreateResLoaderCreate<ResLoader_Filler>);
    f.Register_Creater(1, new ConcreateResLoaderCreate<ResLoader_KeyWord>);
    f.Register_Creater(2, new ConcreateResLoaderCreate<ResLoader_KeyWord>);
    f.Register_Creater(3, new ConcreateResLoaderCreate<ResLoader_IvwMlp>);
    f.Register_Creater(4, new ConcreateResLoaderCreate<ResLoader_IvwVpr>);
    f.Register_Creater(5, new ConcreateResLoaderCreate<ResLoader_IvwIvec>);
    f.Register_Creater(6, new ConcreateResLoaderCreate<ResLoader_IvwGram>);
    f.Register_Creater(7, new ConcreateResLoaderCreate<ResLoader_IvwContent>);
    f.Register_Creater(8, new ConcreateResLoaderCreate<ResLoader_IvwMlp>);
    f.Register_Creater(9, new ConcreateResLoaderCreate<ResLoader_IvwMlp>);
    f.Register_Creater(10, new ConcreateResLoaderCreate<ResLoader_IvwCnnVector>);
    f.Register_Creater(11, new ConcreateResLoaderCreate<ResLoader_IvwCnnVector>);
    f.Register_Creater(12, new ConcreateResLoaderCreate<ResLoader_IvwCnnVector>);
    f.Register_Creater(13, new ConcreateResLoaderCreate<ResLoader_Wfst>);
    f.Register_Creater(14, new ConcreateResLoaderCreate<SubResLoader_WordSyms>);
    f.Register_Creater(15, new ConcreateResLoaderCreate<ResLoader_Triphone>);
    f.Register_Creater(18, new ConcreateResLoaderCreate<ResLoader_TriPhone2StateId>);
}

// ---- manager -----------------------------------------------------------------------------------

Res_mgr::Res_mgr(const char* path) {
    // The table is copied into a map for lookup by name. The configuration is set up here, before
    // a load can happen, because ResLoader::set_digest reads its MD5 switch.
    for (const res_info_t& row : res_info_table) type_map_[row.name] = row.type;
    CFG_RES::get_inst().init(path);
}

// Frees no resources itself; destroyResMgr empties the map through Res_unload before it deletes
// the manager.
Res_mgr::~Res_mgr() {}

// The name must match a table row exactly, case included. -1 stands for an unknown type, which the
// callers test as a negative number.
int Res_mgr::category_of(const WREC_RES_SET& key) const {
    auto it = type_map_.find(type_of(key));
    return it == type_map_.end() ? -1 : it->second;
}

// The pointer comes back uncounted, so nothing stops a later Res_delete from freeing the object.
// Code that keeps it beyond the call should use Res_acquire.
IRes* Res_mgr::Res_query(const WREC_RES_SET& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = res_map_.find(key);
    // A key being deleted is on its way out: its object is freed once the unload ends.
    if (it == res_map_.end() || deleting_set_.count(key) != 0) {
        IVW_LOG(ERROR) << "Res_query"
                       << " | res query failed, resource doesn't exist, nResID = " << key.nResID_
                       << " szResType = " << type_of(key) << " ERROR: ret = " << 0;
        return nullptr;
    }
    return it->second;
}

// Lookup and count happen under one hold of the mutex, so a deletion cannot slip in between them;
// Res_query locks again, which the recursive mutex permits. A non-null result must be paired with
// dec_ref_count.
IRes* Res_mgr::Res_acquire(const WREC_RES_SET& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    IRes* res = Res_query(key);
    if (res != nullptr) res->inc_ref_count();
    return res;
}

// All or nothing: either each dependency is found and counted, or none stays counted. If A and B
// are found and C is missing, A and B are released again and out stays null. A key listed twice is
// counted twice and later released twice. An empty list is a success with a null out.
int Res_mgr::collect_deps(const char* op, const WREC_RES_SET* deps, int count, Res**& out) {
    out = nullptr;
    if (count < 1 || deps == nullptr) return 0;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<Res*> found;
    for (int i = 0; i < count; ++i) {
        Res* r = static_cast<Res*>(Res_acquire(deps[i]));
        if (r == nullptr) {
            IVW_LOG(ERROR) << op << " | Res_query err, res not exist, res_id = " << deps[i].nResID_
                           << " res_type = " << type_of(deps[i]) << " ERROR: ret = " << RES_MGR_ERROR_NOT_EXIST;
            for (Res* f : found) f->dec_ref_count();
            return RES_MGR_ERROR_NOT_EXIST;
        }
        found.push_back(r);
    }
    out = new Res*[count];
    for (int i = 0; i < count; ++i) out[i] = found[i];
    return 0;
}

// The null test matters for a call with null deps and a positive count: collect_deps then left the
// array null, and the loop must not run.
void Res_mgr::release_deps(Res** deps, int count) {
    if (deps == nullptr) return;
    for (int i = 0; i < count; ++i) deps[i]->dec_ref_count();
    delete[] deps;
}

// Ends the claim on a key after a failed add. The successful path erases the key itself, together
// with the insertion into the map.
int Res_mgr::Res_addingSet_del(const WREC_RES_SET& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    adding_set_.erase(key);
    return 0;
}

int Res_mgr::Res_deletingSet_erase(const WREC_RES_SET& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    deleting_set_.erase(key);
    return 0;
}

// Shared body of Res_add and Res_addM. The key is claimed in adding_set_ under the mutex, the
// dependencies are counted, the loader builds the resource outside the mutex, and only a finished
// resource enters the map. Until then queries do not find the key.
int Res_mgr::add_common(bool memory, const WREC_RES_SET& key, const char* src, unsigned length,
                        const WREC_RES_SET* deps, int count, int offset) {
    const char* op = memory ? "Res_addM" : "Res_add";
    const std::string type = type_of(key);
    if (src == nullptr) {
        IVW_LOG(ERROR) << "para "
                       << "szResURI"
                       << " is NULL. "
                       << "RES_MGR_ERROR_NULL_HANDLE"
                       << "=" << RES_MGR_ERROR_NULL_HANDLE;
        return RES_MGR_ERROR_NULL_HANDLE;
    }
    if (memory)
        IVW_LOG(INFO) << op << " |szResType = " << type << ",  nResID = " << key.nResID_ << ", length=" << length;
    else
        IVW_LOG(INFO) << op << " |szResType = " << type << ", nResID = " << key.nResID_ << ",szResURI = " << src;

    int number = category_of(key);
    if (number < 0) {
        // The same condition has two codes: INVALID_TYPE for a memory load, INVALID_PARA_VALUE for
        // a file load.
        if (memory) {
            IVW_LOG(ERROR) << op << " | invalid szResCategoryID, szResType = " << type << " nResID = " << key.nResID_
                           << " ERROR: ret = " << RES_MGR_ERROR_INVALID_TYPE;
            return RES_MGR_ERROR_INVALID_TYPE;
        }
        IVW_LOG(ERROR) << op << " | invalid szResCategoryID , szResURI = " << src << ", szResType = " << type
                       << " nResID = " << key.nResID_ << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    {
        // The three tests and the claim below share one hold of the mutex. If it were released
        // between them, two threads could both find the key free and load it.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Still mapped while its unload runs, but on its way out: not "already loaded".
        if (deleting_set_.count(key) != 0) {
            IVW_LOG(ERROR) << op << " | Need not to add resource, resource is being deleted, szResType = " << type
                           << " nResID = " << key.nResID_ << " ERROR: ret = " << RES_MGR_ERROR_ALREADY_EXIST;
            return RES_MGR_ERROR_ALREADY_EXIST;
        }
        // Adding a loaded key again from memory counts as success: the new data is ignored and the
        // resource stays as it was. From a file it is an error.
        if (res_map_.count(key) != 0) {
            if (memory) {
                IVW_LOG(INFO) << op << " |resource already exist: szResType = " << type
                              << ",  nResID = " << key.nResID_;
                return 0;
            }
            IVW_LOG(ERROR) << op << " | Need not to add resource, resource already exist, szResURI = " << src
                           << ", szResType = " << type << " nResID = " << key.nResID_
                           << " ERROR: ret = " << RES_MGR_ERROR_ALREADY_EXIST;
            return RES_MGR_ERROR_ALREADY_EXIST;
        }
        // A key under way is never loaded twice: the second loader's object would be lost.
        if (adding_set_.count(key) != 0) {
            IVW_LOG(ERROR) << op << " | Need not to add resource, resource is being added, szResType = " << type
                           << " nResID = " << key.nResID_ << " ERROR: ret = " << RES_MGR_ERROR_ALREADY_EXIST;
            return RES_MGR_ERROR_ALREADY_EXIST;
        }
        // From here on each way out has to take the key out of adding_set_ again; a key left
        // behind would make later adds of it fail with ALREADY_EXIST.
        adding_set_.insert(key);
    }

    Res** dep_res = nullptr;
    int r = collect_deps(op, deps, count, dep_res);
    if (r != 0) {
        Res_addingSet_del(key);
        return r;
    }
    ResLoader* loader = Factroy_ResLoader::get_inst().Create_ResLoader(number, this);
    if (loader == nullptr) {
        IVW_LOG(ERROR) << op << " | no loader for szResType = " << type << " nResID = " << key.nResID_
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        release_deps(dep_res, count);
        Res_addingSet_del(key);
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    Res* res = nullptr;
    // The object is made before the load because set_digest writes into it and skips a null one.
    // The loader receives the pointer by reference, so whatever it holds after the load is what
    // gets published or unloaded.
    loader->create_res(res, key, memory ? "memres" : src);
    const Res** cdeps = const_cast<const Res**>(dep_res);
    // The offset applies to memory loads alone. For files, the base loader ignores the length
    // passed here and takes the size from the opened file.
    r = memory ? loader->loadm(res, src, length, key, cdeps, count, offset)
               : loader->load(res, src, static_cast<int>(length), key, cdeps, count);
    if (r != 0) {
        // The object has not entered the map, so no query can have handed it out. A loader's
        // unload must cope with a resource whose load stopped halfway.
        loader->unload(res);
        if (memory)
            IVW_LOG(ERROR) << op << " | loader->load error: resID=" << key.nResID_ << " ERROR: ret = " << r;
        else
            IVW_LOG(ERROR) << "Res_mgr::Res_add | loader->load error: resID=" << key.nResID_ << " szResURI = " << src
                           << " ERROR: ret = " << r;
    } else {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Publishing the key and ending its claim happen under one lock. Were the claim dropped
        // first, a second add could find the key in neither place and load it again.
        res_map_[key] = res;
        adding_set_.erase(key);
        if (memory)
            IVW_LOG(INFO) << op << " |Success: szResType = " << type << ",  nResID = " << key.nResID_
                          << ", length=" << length;
        else
            IVW_LOG(INFO) << op << " |Success: szResType = " << type << ", ,nResID = " << key.nResID_
                          << ", , szResURI = " << src;
    }
    delete loader;
    // These counts cover the load alone. Afterwards a dependency can be deleted unless something
    // else holds a reference to it.
    release_deps(dep_res, count);
    // Last, after the failed object has been unloaded, so that a new attempt at the same key does
    // not overlap with the cleanup.
    if (r != 0) Res_addingSet_del(key);
    return r;
}

int Res_mgr::Res_add(const WREC_RES_SET& key, const char* uri, unsigned length, const WREC_RES_SET* deps, int count) {
    PerfLogRpt trace("Res_add");
    return add_common(false, key, uri, length, deps, count, 0);
}

// The length counts from the offset in the base loader: with offset 16 and length 100, the digest
// covers bytes 16 to 115 of data.
int Res_mgr::Res_addM(const WREC_RES_SET& key, const char* data, unsigned length, const WREC_RES_SET* deps, int count,
                      int offset) {
    PerfLogRpt trace("Res_addM");
    return add_common(true, key, data, length, deps, count, offset);
}

// Changes a loaded resource in place under its write lock. The manager's mutex is not held during
// the loader's work, so other keys remain usable meanwhile.
int Res_mgr::Res_update(const WREC_RES_SET& key, const char* data, unsigned length, const WREC_RES_SET* deps,
                        int count) {
    PerfLogRpt trace("Res_update");
    const std::string type = type_of(key);
    if (length == 0) {
        IVW_LOG(ERROR) << "Res_update"
                       << " | input data length <= 0"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    IVW_LOG(INFO) << "Res_update"
                  << " | szResType = " << type << ",  nResID = " << key.nResID_ << ", length=" << length;
    int number = category_of(key);
    if (number < 0) {
        IVW_LOG(ERROR) << "Res_update"
                       << " | invalid szResCategoryID, szResType = " << type << " nResID = " << key.nResID_
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_TYPE;
        return RES_MGR_ERROR_INVALID_TYPE;
    }
    Res** dep_res = nullptr;
    int r = collect_deps("Res_update", deps, count, dep_res);
    // A plain return is enough, as collect_deps has already undone its own counts.
    if (r != 0) return r;
    // Counted as a user for the update, so that a deletion cannot free it meanwhile.
    Res* res = static_cast<Res*>(Res_acquire(key));
    if (res == nullptr) {
        IVW_LOG(ERROR) << "Res_update"
                       << " | Res_query err, res not exist, res_id = " << key.nResID_ << " res_type = " << type
                       << " ERROR: ret = " << RES_MGR_ERROR_NOT_EXIST;
        release_deps(dep_res, count);
        return RES_MGR_ERROR_NOT_EXIST;
    }
    ResLoader* loader = Factroy_ResLoader::get_inst().Create_ResLoader(number, nullptr);
    if (loader == nullptr) {
        r = RES_MGR_ERROR_INVALID_PARA_VALUE;
        IVW_LOG(ERROR) << "Res_update"
                       << " | no loader for szResType = " << type << " ERROR: ret = " << r;
    } else {
        // Does not wait: if a save holds the read lock, the update gives up with WRITE_BUSY and
        // the resource is unchanged. The caller may try again.
        int t = res->get_rw_lock()->try_write_lock();
        if (t != 0) {
            r = RES_MGR_ERROR_WRITE_BUSY;
            IVW_LOG(ERROR) << "Res_update"
                           << " | resSet.szResType_=" << type << " try write fail, ret = " << t
                           << " ERROR: ret = " << r;
        } else {
            r = loader->update(res, data, length, dep_res, count);
            if (r != 0)
                IVW_LOG(ERROR) << "Res_update"
                               << " | loader->update fail, ret = " << r << " ERROR: ret = " << r;
            res->get_rw_lock()->unlock_write();
        }
        delete loader;
    }
    // The reference goes after the write lock is released. Once the count is 0, Res_delete may
    // free the object, and the lock goes with it.
    res->dec_ref_count();
    release_deps(dep_res, count);
    return r;
}

int Res_mgr::Res_save(const WREC_RES_SET& key, char* buffer, unsigned length, unsigned& written) {
    PerfLogRpt trace("Res_save");
    const std::string type = type_of(key);
    // Set before the first test, so the early error returns report 0 bytes.
    written = 0;
    // Length 0 is refused only together with a buffer. A null buffer passes with any length and
    // reaches the loader, which decides what to do with it.
    if (length == 0 && buffer != nullptr) {
        IVW_LOG(ERROR) << "Res_save"
                       << " | input data length <= 0"
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_LENGTH;
        return RES_MGR_ERROR_INVALID_LENGTH;
    }
    int number = category_of(key);
    if (number < 0) {
        IVW_LOG(ERROR) << "Res_save"
                       << " | invalid szResCategoryID, szResType = " << type << " nResID = " << key.nResID_
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_TYPE;
        return RES_MGR_ERROR_INVALID_TYPE;
    }
    Res* res = static_cast<Res*>(Res_acquire(key));
    if (res == nullptr) {
        IVW_LOG(ERROR) << "Res_save"
                       << " | Res_query err, res not exist, res_id = " << key.nResID_ << " res_type = " << type
                       << " ERROR: ret = " << RES_MGR_ERROR_NOT_EXIST;
        return RES_MGR_ERROR_NOT_EXIST;
    }
    int r;
    ResLoader* loader = Factroy_ResLoader::get_inst().Create_ResLoader(number, nullptr);
    if (loader == nullptr) {
        r = RES_MGR_ERROR_INVALID_PARA_VALUE;
        IVW_LOG(ERROR) << "Res_save"
                       << " | no loader for szResType = " << type << " ERROR: ret = " << r;
    } else {
        // Saves of the same resource can run side by side, since they share the read lock; an
        // update in progress makes this one fail with READ_BUSY.
        int t = res->get_rw_lock()->try_read_lock();
        if (t != 0) {
            r = RES_MGR_ERROR_READ_BUSY;
            IVW_LOG(ERROR) << "Res_save"
                           << " | resSet.szResType_=" << type << " try read fail, ret = " << t << " ERROR: ret = " << r;
        } else {
            r = loader->save(res, buffer, length, written);
            if (r != 0)
                IVW_LOG(ERROR) << "Res_save"
                               << " | loader->save fail, ret = " << r << " ERROR: ret = " << r;
            res->get_rw_lock()->unlock_read();
        }
        delete loader;
    }
    res->dec_ref_count();
    return r;
}

// The mutex is held across the loader call, so the resource cannot be deleted meanwhile and needs
// no reference count. A slow set_parameter holds up the manager's other operations.
int Res_mgr::Res_setParam(const WREC_RES_SET& key, const char* name, const char* value) {
    PerfLogRpt trace("Res_setParam");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = res_map_.find(key);
    if (it == res_map_.end() || deleting_set_.count(key) != 0) {
        IVW_LOG(ERROR) << "Res_setParam"
                       << " | failed resource not exist,resId = " << key.nResID_ << ",resType = " << type_of(key)
                       << " ERROR: ret = " << RES_MGR_ERROR_ALREADY_EXIST;
        return RES_MGR_ERROR_ALREADY_EXIST;
    }
    ResLoader* loader = Factroy_ResLoader::get_inst().Create_ResLoader(category_of(key), nullptr);
    if (loader == nullptr) return RES_MGR_ERROR_INVALID_PARA_VALUE;
    int r = loader->set_parameter(it->second, name, value);
    delete loader;
    return r;
}

// Works like Res_setParam: the mutex stays held until the loader has returned, so the resource
// cannot be freed while its value is being read.
int Res_mgr::Res_getParam(const WREC_RES_SET& key, const char* name, char* buffer, int length) {
    PerfLogRpt trace("Res_getParam");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = res_map_.find(key);
    if (it == res_map_.end() || deleting_set_.count(key) != 0) {
        IVW_LOG(ERROR) << "Res_getParam"
                       << " | failed resource not exist,resId = " << key.nResID_ << ",resType = " << type_of(key)
                       << " ERROR: ret = " << RES_MGR_ERROR_ALREADY_EXIST;
        return RES_MGR_ERROR_ALREADY_EXIST;
    }
    ResLoader* loader = Factroy_ResLoader::get_inst().Create_ResLoader(category_of(key), nullptr);
    if (loader == nullptr) return RES_MGR_ERROR_INVALID_PARA_VALUE;
    int r = loader->get_parameter(it->second, name, buffer, length);
    delete loader;
    return r;
}

// Goes in three steps: check and mark the key under the mutex, unload outside it, then remove the
// key under the mutex again. The mark in deleting_set_ is what makes the unlocked middle step
// possible.
int Res_mgr::Res_delete(const WREC_RES_SET& key) {
    PerfLogRpt trace("Res_delete");
    const std::string type = type_of(key);
    IVW_LOG(INFO) << "Res_delete"
                  << " |szResType = " << type << ",  nResID = " << key.nResID_;
    int number = category_of(key);
    if (number < 0) {
        IVW_LOG(ERROR) << "Res_delete"
                       << " | resource type does not support, resId = " << key.nResID_ << " resType = " << type
                       << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    Res* res;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = res_map_.find(key);
        // A key that is still being added is not in the map yet, so it ends here as NOT_EXIST and
        // its load carries on.
        if (it == res_map_.end()) {
            IVW_LOG(ERROR) << "Res_delete"
                           << " | resource does not exist, resId = " << key.nResID_ << " resType = " << type
                           << " ERROR: ret = " << RES_MGR_ERROR_NOT_EXIST;
            return RES_MGR_ERROR_NOT_EXIST;
        }
        res = it->second;
        // Asked first: the object of a key being deleted is freed by that deletion's unload.
        if (deleting_set_.count(key) != 0) {
            IVW_LOG(ERROR) << "Res_mgr::Res_delete | Need not to delete resource, resource is being deleted, "
                              "szResType = "
                           << type << " nResID = " << key.nResID_ << " ERROR: ret = " << RES_MGR_ERROR_NOT_EXIST;
            return RES_MGR_ERROR_NOT_EXIST;
        }
        // A running update or save holds a reference, as does a load that uses this resource as a
        // dependency. One such user gives refs = 1, and the deletion is refused without waiting.
        int refs = res->get_ref_count();
        if (refs != 0) {
            IVW_LOG(ERROR) << "Res_mgr::Res_delete | res still been used, refCount = " << refs
                           << " resId = " << key.nResID_ << " resType = " << type
                           << " ERROR: ret = " << RES_MGR_ERROR_REFERENCED;
            return RES_MGR_ERROR_REFERENCED;
        }
        // From here on no query hands the object out (Res_query refuses keys being deleted), and
        // the count was read under the same lock that Res_acquire counts under.
        deleting_set_.insert(key);
    }
    ResLoader* loader = Factroy_ResLoader::get_inst().Create_ResLoader(number, this);
    if (loader == nullptr) {
        // Only a loader can free what a loader built; the key stays loaded.
        Res_deletingSet_erase(key);
        IVW_LOG(ERROR) << "Res_delete"
                       << " | no loader for resType = " << type << " ERROR: ret = " << RES_MGR_ERROR_INVALID_PARA_VALUE;
        return RES_MGR_ERROR_INVALID_PARA_VALUE;
    }
    // The map still holds the pointer while this runs, but queries refuse the marked key. The
    // result is not looked at: the key leaves the map whatever unload returns.
    loader->unload(res);
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Both entries go under one lock. If the mark were cleared earlier, a query could hand out
        // the pointer of an object already freed.
        res_map_.erase(key);
        deleting_set_.erase(key);
    }
    delete loader;
    return 0;
}

// Deletes from the front of the map until it is empty and stops at the first refusal. With
// resources 1, 2 and 3 in that order and 2 in use, 1 is gone, 2 gives REFERENCED and 3 stays
// loaded; a later call goes on from 2.
int Res_mgr::Res_unload() {
    for (;;) {
        WREC_RES_SET key;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (res_map_.empty()) return 0;
            // The key is copied because the map entry is erased by Res_delete, which runs after
            // this lock is released.
            key = res_map_.begin()->first;
        }
        int r = Res_delete(key);
        if (r != 0) {
            IVW_LOG(ERROR) << "Res_delete fail, szResType: " << type_of(key) << ", ResId: " << key.nResID_
                           << " is referenced by one or more IVW instance.";
            return r;
        }
    }
}

}  // namespace IVW

// The caller owns the manager and gives it back through destroyResMgr. The path goes to the
// configuration's init.
extern "C" IRes_mgr* createResMgr(const char* path) { return new IVW::Res_mgr(path); }

// A null manager counts as success. If a resource is still referenced, the manager is not deleted
// and its pointer stays valid, so the caller can release the users and call again. Adds must have
// finished first: a key still loading is not in the map, and Res_unload does not see it.
extern "C" int destroyResMgr(IRes_mgr* mgr) {
    IVW::Res_mgr* m = static_cast<IVW::Res_mgr*>(mgr);
    if (m == nullptr) return 0;
    int r = m->Res_unload();
    if (r != 0) {
        IVW_LOG(ERROR) << "Res_unload fail, please make sure all RES are NOT referenced by any IVW instance."
                       << " ERROR: ret = " << r;
        return r;
    }
    delete m;
    return 0;
}
