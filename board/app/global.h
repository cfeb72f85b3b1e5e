/* Whole-file helpers of the board daemon: read a file into memory, measure it, write or append one. */
#ifndef CORVANE_APP_GLOBAL_H
#define CORVANE_APP_GLOBAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Appends len bytes of buf to the file, creating it when missing: 0, or -1 when it cannot be written. */
int save_file(const char* fileName, const void* buf, unsigned int len);
/* Makes len bytes of buf the whole content of the file: 0, or -1 when it cannot be written. */
int save_file_new(const char* fileName, const void* buf, unsigned int len);
/* Reads the whole file into buf, which holds bufSize bytes: the byte count, or -1 (also when the
 * file does not fit). */
int read_file(const char* fileName, void* buf, unsigned int bufSize);
/* Reads up to bytes bytes from the start of the file into data and stores the count in *readed
 * (when readed is set): 0, or -1 when the file cannot be opened. */
int read_bin_file(const char* file, void* data, unsigned int bytes, unsigned int* readed);
/* The file's size in bytes; 0 when the name is null or the file cannot be opened. */
unsigned int get_file_size(const char* file);

#ifdef __cplusplus
}

/* Stores the file's size in size (0 first): 0, also for a null name; -1 when it cannot be opened. */
int _get_file_size(const char* file, unsigned int& size);
#endif

#endif
