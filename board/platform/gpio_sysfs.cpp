// GPIO sysfs files, or a plain folder served like them: on the board the kernel makes a line's
// files when its number is written to "export"; in a plain folder this layer does it.
#include "gpio_sysfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <mutex>

namespace {

constexpr long kSysfsMagic = 0x62656572;  // f_type of a sysfs mount
constexpr int kMaxPlainFiles = 32;
constexpr int kMaxGpioDigits = 9;
constexpr int kPathCap = 256;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;

enum PlainKind { kNotPlain, kExport, kAttribute };

struct PlainFile {
    int fd;
    PlainKind nKind;
};

std::mutex g_plainLock;  // guards g_pPlainFiles and g_nPlainFiles
PlainFile g_pPlainFiles[kMaxPlainFiles];
int g_nPlainFiles = 0;

bool IsPlainFolder(const char* sRoot) {
    struct statfs fs;
    if (statfs(sRoot, &fs) != 0) return false;  // missing root: let the open fail as on the board
    return static_cast<long>(fs.f_type) != kSysfsMagic;
}

PlainKind KindOf(int fd) {
    std::lock_guard<std::mutex> lk(g_plainLock);
    for (int i = 0; i < g_nPlainFiles; ++i) {
        if (g_pPlainFiles[i].fd == fd) return g_pPlainFiles[i].nKind;
    }
    return kNotPlain;
}

int WriteWholeFile(const char* sPath, const char* sText) {
    int fd = open(sPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) return -1;
    size_t nLen = strlen(sText);
    ssize_t n = write(fd, sText, nLen);
    close(fd);
    return n == static_cast<ssize_t>(nLen) ? 0 : -1;
}

// What the kernel does for a write to "export": a folder for the line with its two attributes.
int ExportLine(const void* pData, int nLen) {
    const char* s = static_cast<const char*>(pData);
    if (nLen < 1 || nLen > kMaxGpioDigits) {
        errno = EINVAL;
        return -1;
    }
    int nGpio = 0;
    for (int i = 0; i < nLen; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            errno = EINVAL;
            return -1;
        }
        nGpio = nGpio * 10 + (s[i] - '0');
    }
    char sPath[kPathCap];
    if (snprintf(sPath, sizeof(sPath), "%s/gpio%d", gpio_root(), nGpio) >= kPathCap) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (mkdir(sPath, kDirMode) != 0) {
        if (errno == EEXIST) errno = EBUSY;  // as sysfs answers a line that is already exported
        return -1;
    }
    if (gpio_attr_path(sPath, kPathCap, nGpio, "direction") < 0 || WriteWholeFile(sPath, "in\n") != 0) return -1;
    if (gpio_attr_path(sPath, kPathCap, nGpio, "value") < 0 || WriteWholeFile(sPath, "0\n") != 0) return -1;
    return nLen;
}

}  // namespace

extern "C" const char* gpio_root(void) {
    const char* s = getenv(GPIO_ROOT_ENV);
    return (s != nullptr && *s != '\0') ? s : GPIO_DEFAULT_ROOT;
}

extern "C" int gpio_export_path(char* out, int cap) {
    if (out == nullptr || cap <= 0) return -1;
    int n = snprintf(out, static_cast<size_t>(cap), "%s/export", gpio_root());
    return (n >= 0 && n < cap) ? n : -1;
}

extern "C" int gpio_attr_path(char* out, int cap, int gpio, const char* attr) {
    if (out == nullptr || cap <= 0 || attr == nullptr) return -1;
    int n = snprintf(out, static_cast<size_t>(cap), "%s/gpio%d/%s", gpio_root(), gpio, attr);
    return (n >= 0 && n < cap) ? n : -1;
}

extern "C" int gpio_open(const char* path) {
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (!IsPlainFolder(gpio_root())) return open(path, O_WRONLY | O_CLOEXEC);

    char sExport[kPathCap];
    bool bExport = gpio_export_path(sExport, kPathCap) >= 0 && strcmp(path, sExport) == 0;
    // sysfs always has "export"; a plain folder gets it on first use. Attributes exist only once exported.
    int fd = bExport ? open(path, O_WRONLY | O_CREAT | O_CLOEXEC, kFileMode) : open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lk(g_plainLock);
    if (g_nPlainFiles == kMaxPlainFiles) {
        close(fd);
        errno = EMFILE;
        return -1;
    }
    g_pPlainFiles[g_nPlainFiles++] = PlainFile{fd, bExport ? kExport : kAttribute};
    return fd;
}

extern "C" int gpio_write(int fd, const void* data, int len) {
    if (data == nullptr || len < 0) {
        errno = EINVAL;
        return -1;
    }
    switch (KindOf(fd)) {
    case kExport: return ExportLine(data, len);
    case kAttribute:
        // A sysfs attribute takes each write as its whole new value.
        if (ftruncate(fd, 0) != 0) return -1;
        return static_cast<int>(pwrite(fd, data, static_cast<size_t>(len), 0));
    case kNotPlain: break;
    }
    return static_cast<int>(write(fd, data, static_cast<size_t>(len)));
}

extern "C" int gpio_close(int fd) {
    {
        std::lock_guard<std::mutex> lk(g_plainLock);
        for (int i = 0; i < g_nPlainFiles; ++i) {
            if (g_pPlainFiles[i].fd == fd) {
                g_pPlainFiles[i] = g_pPlainFiles[--g_nPlainFiles];
                break;
            }
        }
    }
    return close(fd);
}
