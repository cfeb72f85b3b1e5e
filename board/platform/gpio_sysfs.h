/* GPIO lines through the Linux sysfs interface, rooted at CORVANE_GPIO_ROOT (default
 * "/sys/class/gpio"). A plain folder there is served like sysfs, as a stand-in for the board. */
#ifndef CORVANE_PLATFORM_GPIO_SYSFS_H
#define CORVANE_PLATFORM_GPIO_SYSFS_H

#ifdef __cplusplus
extern "C" {
#endif

#define GPIO_ROOT_ENV "CORVANE_GPIO_ROOT"
#define GPIO_DEFAULT_ROOT "/sys/class/gpio"

/* The GPIO root folder now in force. */
const char* gpio_root(void);

/* Formats "<root>/export" into out; the length, or -1 when it does not fit in cap bytes. */
int gpio_export_path(char* out, int cap);

/* Formats "<root>/gpio<gpio>/<attr>" into out; the length, or -1 when it does not fit. */
int gpio_attr_path(char* out, int cap, int gpio, const char* attr);

/* Opens a sysfs file for writing; a descriptor, or -1 with errno set. */
int gpio_open(const char* path);

/* One write; the count written, or -1 with errno set. In a plain folder a write to "export" makes
 * gpio<N>/direction and gpio<N>/value, and a write to an attribute replaces its whole content. */
int gpio_write(int fd, const void* data, int len);

/* Closes a descriptor from gpio_open; 0, or -1 with errno set. */
int gpio_close(int fd);

#ifdef __cplusplus
}
#endif

#endif
