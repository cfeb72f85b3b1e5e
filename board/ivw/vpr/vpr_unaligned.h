/* Element i of an array the speaker resources may place at any byte offset, read without assuming
 * the element type's alignment. */
#ifndef IVW_VPR_UNALIGNED_H
#define IVW_VPR_UNALIGNED_H

#include <stddef.h>
#include <string.h>

namespace IVW {

template <class T>
inline T unaligned_at(const T* p, size_t i) {
    T v;
    memcpy(&v, p + i, sizeof v);
    return v;
}

}  // namespace IVW

#endif
