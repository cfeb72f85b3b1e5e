/* Board diagnostics: printf lines with a level tag and the source position suffix.
 * Shared by every board unit; protocol/ is the lowest folder they all reach. */
#ifndef CORVANE_BOARD_LOG_H
#define CORVANE_BOARD_LOG_H

#include <stdio.h>
#include <string.h>

/* The suffix names the source file without its folders, as the board's logs always have. */
static inline const char* board_log_file_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

#define BOARD_LOG_SUFFIX ";  Line:%d, Function:%s, File:%s\n"

#define BOARD_LOG_AT(tag, fmt, ...) \
    printf(tag fmt BOARD_LOG_SUFFIX, ##__VA_ARGS__, __LINE__, __func__, board_log_file_name(__FILE__))

#define BOARD_LOG_DEBUG(fmt, ...) BOARD_LOG_AT("[DEBUG] ", fmt, ##__VA_ARGS__)
#define BOARD_LOG_INFO(fmt, ...) BOARD_LOG_AT("[INFO] ", fmt, ##__VA_ARGS__)
#define BOARD_LOG_WARN(fmt, ...) BOARD_LOG_AT("[WARN] ", fmt, ##__VA_ARGS__)
#define BOARD_LOG_ERROR(fmt, ...) BOARD_LOG_AT("[ERROR] ", fmt, ##__VA_ARGS__)

#endif
