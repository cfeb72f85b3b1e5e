/* Internal: atomic access to the lock-free int variables shared with the application
 * (is_boot, is_reboot, major_mic_id, mic_open_status). */
#ifndef CORVANE_MICBRIDGE_SHARED_STATE_H
#define CORVANE_MICBRIDGE_SHARED_STATE_H

namespace micbridge {

inline int load_shared(const int& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
inline void store_shared(int& v, int x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

}  // namespace micbridge

#endif
