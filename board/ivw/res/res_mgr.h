/* The wake-word resource manager and its loader framework.
 *
 * Res_mgr keeps every loaded resource (IVW::Res) under its key (number, category name); each
 * operation makes a fresh loader of the key's category through the factory, which is filled before
 * main. Threads: any thread may call any operation. The manager's recursive mutex guards the
 * resource map and the being-added/being-deleted sets and is held only for look-ups and
 * bookkeeping, never while a loader loads or unloads; it may be held while a resource's ref_mutex
 * is taken, never the reverse. A resource's content is guarded by its RwLock, used only by
 * non-blocking attempts (busy gives 60013/60014 at once). A resource with users (reference count
 * above 0) is not deleted; a key being deleted is no longer handed out. */
#ifndef IVW_RES_MGR_H
#define IVW_RES_MGR_H

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "res_errors.h"
#include "wres_api.h"

struct res_info_t {
    WREC_RES_TYPE type;
    const char* name;
};
#define RES_INFO_TABLE_SIZE 19
extern const res_info_t res_info_table[RES_INFO_TABLE_SIZE];

namespace IVW {

struct ResSetCmp {
    bool operator()(const WREC_RES_SET& a, const WREC_RES_SET& b) const;
};

class Res_mgr;

/* The loader of one category; lives for one manager operation. mgr is null for update, save and
 * parameter calls. */
class ResLoader {
public:
    explicit ResLoader(Res_mgr* m) : mgr(m) {}
    virtual ~ResLoader() {}
    /* From a file: 60004 for a null path, a file that cannot be read, or an empty file. */
    virtual int load(Res*& res, const char* path, int length, const WREC_RES_SET& key, const Res** deps, int count);
    virtual int set_parameter(Res* res, const char* name, const char* value) = 0;
    virtual int get_parameter(const Res* res, const char* name, char* buffer, int length) = 0;
    /* Frees the resource's loaded structure and deletes the resource. */
    virtual int unload(Res* res) = 0;
    virtual void create_res(Res*& res, const WREC_RES_SET& key, const char* url);
    virtual int update(Res* res, const char* data, unsigned length, Res** deps, int count) = 0;
    virtual int save(Res* res, char* buffer, unsigned length, unsigned& written) = 0;
    /* From memory: the payload is length bytes at data + offset; the bytes before it are the
     * caller's room for unpacking in place. */
    int loadm(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
              int offset);

protected:
    /* The category's parser; copies what it keeps, frees what it built on failure. */
    virtual int load_imp(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps,
                         int count, int offset) = 0;
    /* "NULL" + category + number, or the MD5 of the bytes when wres_param_is_calc_md5 is on. */
    static void set_digest(Res* res, const char* data, unsigned length, const WREC_RES_SET& key);

    Res_mgr* mgr;
};

class ResLoaderCreater {
public:
    virtual ~ResLoaderCreater() {}
    virtual ResLoader* create(Res_mgr* mgr) = 0;
};

template <class T>
class ConcreateResLoaderCreate : public ResLoaderCreater {
public:
    ResLoader* create(Res_mgr* mgr) override { return new T(mgr); }
};

/* Category number -> creator. Written only before main (and by tests before they start threads),
 * read afterwards without a lock. */
class Factroy_ResLoader {
public:
    static Factroy_ResLoader& get_inst();
    ~Factroy_ResLoader();
    /* A new loader for the number, or null when none is registered; the caller deletes it. */
    ResLoader* Create_ResLoader(int number, Res_mgr* mgr);
    /* Stores the creator unless the number has one (then the creator is deleted); true if stored. */
    bool Register_Creater(int number, ResLoaderCreater* creater);
    /* Stores the creator in place of the number's (deleted); for tests that script a category. */
    void Replace_Creater(int number, ResLoaderCreater* creater);

private:
    Factroy_ResLoader() {}
    std::map<int, ResLoaderCreater*> creaters_;
};

struct Register {
    /* Registers the creator of every category loader built into the engine. */
    static void init();
};

class Res_mgr : public IRes_mgr {
public:
    explicit Res_mgr(const char* path);
    ~Res_mgr() override;

    int Res_add(const WREC_RES_SET& key, const char* uri, unsigned length, const WREC_RES_SET* deps,
                int count) override;
    int Res_addM(const WREC_RES_SET& key, const char* data, unsigned length, const WREC_RES_SET* deps, int count,
                 int offset) override;
    int Res_update(const WREC_RES_SET& key, const char* data, unsigned length, const WREC_RES_SET* deps,
                   int count) override;
    int Res_save(const WREC_RES_SET& key, char* buffer, unsigned length, unsigned& written) override;
    int Res_setParam(const WREC_RES_SET& key, const char* name, const char* value) override;
    int Res_getParam(const WREC_RES_SET& key, const char* name, char* buffer, int length) override;
    IRes* Res_query(const WREC_RES_SET& key) override;
    int Res_delete(const WREC_RES_SET& key) override;
    IRes* Res_acquire(const WREC_RES_SET& key) override;

    int Res_unload();
    int Res_addingSet_del(const WREC_RES_SET& key);
    int Res_deletingSet_erase(const WREC_RES_SET& key);

private:
    Res_mgr(const Res_mgr&);
    Res_mgr& operator=(const Res_mgr&);

    /* The category number of the key's name, or -1. */
    int category_of(const WREC_RES_SET& key) const;
    /* Counts the caller as a user of each dependency (under the mutex); 60002 when one is absent,
     * then nothing stays counted. */
    int collect_deps(const char* op, const WREC_RES_SET* deps, int count, Res**& out);
    static void release_deps(Res** deps, int count);
    int add_common(bool memory, const WREC_RES_SET& key, const char* src, unsigned length, const WREC_RES_SET* deps,
                   int count, int offset);

    std::map<std::string, WREC_RES_TYPE> type_map_;   /* never changes after construction */
    std::map<WREC_RES_SET, Res*, ResSetCmp> res_map_; /* guarded by mutex_ */
    std::set<WREC_RES_SET, ResSetCmp> adding_set_;    /* guarded by mutex_ */
    std::set<WREC_RES_SET, ResSetCmp> deleting_set_;  /* guarded by mutex_ */
    std::recursive_mutex mutex_;
};

}  // namespace IVW

#endif
