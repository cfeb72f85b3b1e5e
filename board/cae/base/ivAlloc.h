// The stages' arrays: allocated zeroed once at initialisation and released at teardown, where the
// pointer is cleared so that a second teardown (an Uninit before the destructor) frees nothing twice.
#ifndef IV_ALLOC_H
#define IV_ALLOC_H

#include <cstddef>

namespace ivalloc {

template <typename T>
T *NewZeroed(std::size_t n) {
    return new T[n]();
}

template <typename T>
void Free(T *&p) {
    delete[] p;
    p = nullptr;
}

}  // namespace ivalloc

#endif  // IV_ALLOC_H
