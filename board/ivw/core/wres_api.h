/* The resource manager as the engine core reaches it: the resource key, the manager's operations,
 * and the resources a loader leaves behind (their digest, users, lock and loaded structure). The
 * resource module implements these; the engine core calls createResMgr and destroyResMgr only through
 * the variables of ivw_modules.h. Threads: see res_mgr.h. */
#ifndef IVW_WRES_API_H
#define IVW_WRES_API_H

#include <pthread.h>

#include <mutex>

#define WREC_RES_TYPE_SIZE 16
#define WREC_RES_URL_SIZE 1024
#define WREC_RES_SUB_MAX 16

/* The engine-internal resource key. */
typedef struct WREC_RES_SET {
    int nResID_;
    char szResType_[WREC_RES_TYPE_SIZE];
} WREC_RES_SET;

/* A category number: the row of the manager's res_info_table. */
typedef int WREC_RES_TYPE;

class IRes {
public:
    virtual ~IRes() {}
    virtual const char* get_url() const = 0;
    virtual const WREC_RES_SET& get_res_set() const = 0;
    virtual const char* get_md5() const = 0;
    virtual void set_md5(const char* text) = 0;
    virtual int inc_ref_count() = 0;
    virtual int dec_ref_count() = 0;
    virtual int get_ref_count() = 0;
};

class IRes_mgr {
public:
    virtual ~IRes_mgr() {}
    virtual int Res_add(const WREC_RES_SET& key, const char* uri, unsigned length, const WREC_RES_SET* deps,
                        int count) = 0;
    virtual int Res_addM(const WREC_RES_SET& key, const char* data, unsigned length, const WREC_RES_SET* deps,
                         int count, int offset) = 0;
    virtual int Res_update(const WREC_RES_SET& key, const char* data, unsigned length, const WREC_RES_SET* deps,
                           int count) = 0;
    virtual int Res_save(const WREC_RES_SET& key, char* buffer, unsigned length, unsigned& written) = 0;
    virtual int Res_setParam(const WREC_RES_SET& key, const char* name, const char* value) = 0;
    virtual int Res_getParam(const WREC_RES_SET& key, const char* name, char* buffer, int length) = 0;
    /* The loaded resource or null; no reference is taken (use Res_acquire to keep it). */
    virtual IRes* Res_query(const WREC_RES_SET& key) = 0;
    virtual int Res_delete(const WREC_RES_SET& key) = 0;
    /* The loaded resource with one more user counted under the manager's lock, or null; the
     * caller releases it with dec_ref_count. A resource counted this way cannot be deleted. */
    virtual IRes* Res_acquire(const WREC_RES_SET& key) = 0;
};

extern "C" {
IRes_mgr* createResMgr(const char* path);
int destroyResMgr(IRes_mgr* mgr);
}

namespace IVW {

/* Platform reader/writer lock used only through non-blocking attempts (0, or the busy code). */
class RwLock {
public:
    RwLock();
    ~RwLock();
    int try_read_lock();
    int try_write_lock();
    void unlock_read();
    void unlock_write();

private:
    RwLock(const RwLock&);
    RwLock& operator=(const RwLock&);
    pthread_rwlock_t lock_;
};

class Res : public IRes {
public:
    Res(const WREC_RES_SET& key, const char* url);
    ~Res() override;
    const char* get_url() const override { return url; }
    const WREC_RES_SET& get_res_set() const override { return res_set; }
    const char* get_md5() const override { return md5; }
    void set_md5(const char* text) override;
    int inc_ref_count() override;
    int dec_ref_count() override;
    int get_ref_count() override;
    RwLock* get_rw_lock() { return rw_lock; }

protected:
    WREC_RES_SET res_set;
    char url[WREC_RES_URL_SIZE];
    char md5[33];
    std::recursive_mutex* ref_mutex;
    int ref_count; /* guarded by ref_mutex */
    RwLock* rw_lock;

private:
    Res(const Res&);
    Res& operator=(const Res&);
};

/* Every resource a loader creates: the category's loaded structure and the sub-resources it
 * registered while loading. */
class GeneralResourceLink : public Res {
public:
    GeneralResourceLink(const WREC_RES_SET& key, const char* url);
    void* res_data;
    Res* sub_res[WREC_RES_SUB_MAX];
    int sub_res_num;
    /* Values per frame the loaded scoring model puts out, set by the model loaders; 0 for other kinds
     * (and unknown), so that users of res_data need not guess what it points to. */
    int out_dim;
};

}  // namespace IVW

#endif
