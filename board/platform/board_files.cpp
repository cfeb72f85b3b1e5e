// Board files' folder, chosen by the environment so that a test or the demo can give the daemon
// a folder of its own.
#include "board_files.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" const char* board_system_dir(void) {
    const char* s = getenv(SYSTEM_DIR_ENV);
    return (s != nullptr && *s != '\0') ? s : SYSTEM_DIR_DEFAULT;
}

extern "C" int board_system_path(char* out, int cap, const char* name) {
    if (out == nullptr || name == nullptr || cap <= 0) return -1;
    const char* dir = board_system_dir();
    size_t n = strlen(dir);
    const char* sep = (n > 0 && dir[n - 1] == '/') ? "" : "/";
    int len = snprintf(out, static_cast<size_t>(cap), "%s%s%s", dir, sep, name);
    if (len < 0 || len >= cap) {
        out[0] = '\0';
        return -1;
    }
    return len;
}
