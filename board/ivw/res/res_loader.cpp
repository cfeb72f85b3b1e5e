// The loader base: the file and memory entry paths, the digest text and the resource object.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

#include "ivw_cfg.h"
#include "md5.h"
#include "res_mgr.h"

namespace IVW {

void ResLoader::set_digest(Res* res, const char* data, unsigned length, const WREC_RES_SET& key) {
    if (res == nullptr) return;
    std::string text;
    if (CFG_RES::get_inst().wres_param_is_calc_md5) {
        text = STDMD5::MD5(data, length).hexdigest();
    } else {
        text = "NULL" + std::string(key.szResType_, strnlen(key.szResType_, WREC_RES_TYPE_SIZE)) +
               std::to_string(key.nResID_);
    }
    res->set_md5(text.c_str());
}

int ResLoader::load(Res*& res, const char* path, int, const WREC_RES_SET& key, const Res** deps, int count) {
    if (path == nullptr) return RES_MGR_ERROR_FILE;
    // Regular files only, judged on the file opened; the open does not wait for a writer when a FIFO
    // stands there, and a folder's size is never taken for a length.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return RES_MGR_ERROR_FILE;
    struct stat st;
    // Empty, no regular file or beyond what a length word can say: not a resource.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<unsigned long long>(st.st_size) > std::numeric_limits<unsigned>::max()) {
        close(fd);
        return RES_MGR_ERROR_FILE;
    }
    std::vector<char> bytes(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != bytes.size()) return RES_MGR_ERROR_FILE;  // unreadable, or the file shrank under us
    unsigned length = static_cast<unsigned>(bytes.size());
    set_digest(res, bytes.data(), length, key);
    return load_imp(res, bytes.data(), length, key, deps, count, 0);
}

int ResLoader::loadm(Res*& res, const char* data, unsigned length, const WREC_RES_SET& key, const Res** deps, int count,
                     int offset) {
    if (data == nullptr || offset < 0) return RES_MGR_ERROR_INVALID_PARA_VALUE;
    set_digest(res, data + offset, length, key);
    return load_imp(res, data, length, key, deps, count, offset);
}

void ResLoader::create_res(Res*& res, const WREC_RES_SET& key, const char* url) {
    res = new GeneralResourceLink(key, url);
}

}  // namespace IVW
