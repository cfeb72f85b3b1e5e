/* Basic scalar and pointer types of the array engine's flat interface. */
#ifndef IV_DEFINE_H
#define IV_DEFINE_H

#include <stdint.h>

typedef int32_t ivStatus;
typedef int32_t ivInt32;
typedef int16_t ivInt16;
typedef ivInt16 *ivPInt16;
typedef uint32_t ivUInt32;
typedef void *ivPointer;
typedef const void *ivCPointer;
typedef const char *ivCStr;
typedef ivPointer ivHandle;

#endif /* IV_DEFINE_H */
