/* Where the board keeps its files (engine configuration, wake-word resources): the folder named by
 * CORVANE_SYSTEM_DIR, by default "/tmp/system/". */
#ifndef CORVANE_PLATFORM_BOARD_FILES_H
#define CORVANE_PLATFORM_BOARD_FILES_H

#ifdef __cplusplus
extern "C" {
#endif

#define SYSTEM_DIR_ENV "CORVANE_SYSTEM_DIR"
#define SYSTEM_DIR_DEFAULT "/tmp/system/"

/* The board files' folder now in force. */
const char* board_system_dir(void);

/* Formats the path of the board file `name` into out: its length, or -1 when it does not fit in
 * cap bytes or an argument is null. */
int board_system_path(char* out, int cap, const char* name);

#ifdef __cplusplus
}
#endif

#endif
