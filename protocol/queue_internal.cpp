// The queue's unlocked workers; callers hold q->mutex except where noted.
#include "queue_internal.h"

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

// The pause is 0.1 s between attempts to destroy a mutex that another thread still holds.
constexpr useconds_t kMutexBusyRetryUs = 100000;

// The fixed ceiling applies even when max_els is 0, which keeps the 16-bit num_els from wrapping.
// Testing for equality is enough because records are added one at a time and max_els is set only
// at creation.
bool queue_is_full(const queue_t* q) {
    return q->num_els == QUEUE_MAX_ELEMENTS || (q->max_els != 0 && q->num_els == q->max_els);
}

// Ascending: el belongs in front of an element that sorts with or after it; descending mirrored.
bool goes_before(const queue_t* q, void* stored, void* el) {
    // Equality counts as "before", so a new element lands in front of a stored one that compares
    // equal at the head.
    const int c = q->cmp_el(stored, el);
    return q->asc_order ? c >= 0 : c <= 0;
}

// Both bounds are inclusive. With ascending 10, 20, 30, a new 20 fits between 10 and the old 20,
// so equal elements come out newest first.
bool fits_between(const queue_t* q, void* s, void* el, void* t) {
    const int a = q->cmp_el(s, el);
    const int b = q->cmp_el(el, t);
    return q->asc_order ? (a <= 0 && b <= 0) : (a >= 0 && b >= 0);
}

// Needs a non-empty list and n->next already null, since the append at the end leaves that field
// alone. Only that append moves last_el; the other two cases always put n in front of an existing
// record.
void link_sorted(queue_t* q, queue_element_t* n) {
    if (goes_before(q, q->first_el->data, n->data)) {
        n->next = q->first_el;
        q->first_el = n;
        return;
    }
    for (queue_element_t* s = q->first_el; s->next != nullptr; s = s->next) {
        queue_element_t* t = s->next;
        if (fits_between(q, s->data, n->data, t->data)) {
            n->next = t;
            s->next = n;
            return;
        }
    }
    q->last_el->next = n;
    q->last_el = n;
}

// Links a record holding its data at its place and wakes a taker.
void link_element(queue_t* q, queue_element_t* n) {
    // A reused record still points at its old neighbour, so the link is cleared before n can
    // become the tail.
    n->next = nullptr;
    // An empty sorted queue takes the plain append too, because link_sorted reads first_el without
    // a check.
    if (q->sort == 0 || q->first_el == nullptr) {
        if (q->last_el != nullptr) {
            q->last_el->next = n;
        } else {
            q->first_el = n;
        }
        q->last_el = n;
    } else {
        link_sorted(q, n);
    }
    q->num_els++;
    // One new record can satisfy one taker, so a single wake-up is enough.
    pthread_cond_signal(q->cond_get);
}

// Waits on cond_put while full() holds. Waiters are counted so that destroy can let them leave
// before it frees what they wait on; the last one to leave a closed queue tells it so.
template <typename Full>
int8_t wait_for_room(queue_t* q, queue_wait_fn action, Full full) {
    // The condition is tested again after each wake-up: the wait may return spuriously, or another
    // putter may have taken the free slot first.
    while (full()) {
        if (q->new_data == 0) {
            return Q_ERR_NONEWDATA;
        }
        ++q->put_waiters;
        action(q->cond_put, q->mutex);
        --q->put_waiters;
        // The destroying thread sleeps on this same condition until put_waiters reaches 0, so
        // without this wake-up it could sleep on after the last putter has left.
        if (q->new_data == 0 && q->put_waiters == 0) {
            pthread_cond_broadcast(q->cond_put);
        }
    }
    // Room may appear in the same moment as the closing; a closed queue still refuses the element.
    return q->new_data == 0 ? Q_ERR_NONEWDATA : Q_OK;
}

// Unlinks the first element the filter matches; null when none does.
queue_element_t* unlink_first_matching(queue_t* q, queue_cmp_fn cmp, void* cmpel) {
    queue_element_t* prev = nullptr;
    queue_element_t* el = q->first_el;
    // The filter sees the element record, whose first field is the stored pointer.
    while (el != nullptr && cmp(el, cmpel) != 0) {
        prev = el;
        el = el->next;
    }
    if (el == nullptr) {
        return nullptr;
    }
    if (prev == nullptr) {
        q->first_el = el->next;
        if (q->first_el == nullptr) {
            q->last_el = nullptr;
        }
    } else {
        prev->next = el->next;
        // Removing the tail moves last_el back, otherwise the next append would write through a
        // detached record.
        if (el == q->last_el) {
            q->last_el = prev;
        }
    }
    q->num_els--;
    return el;
}

}  // namespace

int8_t queue_lock_internal(queue_t* q) {
    if (q == nullptr) {
        return Q_ERR_INVALID;
    }
    return pthread_mutex_lock(q->mutex) == 0 ? Q_OK : Q_ERR_LOCK;
}

int8_t queue_unlock_internal(queue_t* q) {
    if (q == nullptr) {
        return Q_ERR_INVALID;
    }
    return pthread_mutex_unlock(q->mutex) == 0 ? Q_OK : Q_ERR_LOCK;
}

// A null action means refuse at once when full; otherwise it is the function to sleep with. On any
// result but Q_OK the queue has not taken el, and it stays with the caller.
int8_t queue_put_internal(queue_t* q, void* el, queue_wait_fn action) {
    if (q == nullptr) {
        return Q_ERR_INVALID;
    }
    if (q->new_data == 0) {
        return Q_ERR_NONEWDATA;
    }
    if (queue_is_full(q)) {
        if (action == nullptr) {
            return Q_ERR_NUM_ELEMENTS;
        }
        const int8_t rc = wait_for_room(q, action, [q] { return queue_is_full(q); });
        if (rc != Q_OK) {
            return rc;
        }
    }

    // Allocation comes after the wait, so a putter that gives up has nothing to release.
    queue_element_t* n = static_cast<queue_element_t*>(malloc(sizeof(queue_element_t)));
    if (n == nullptr) {
        return Q_ERR_MEM;
    }
    n->data = el;
    link_element(q, n);
    return Q_OK;
}

int8_t queue_get_internal(queue_t* q, void** e, queue_wait_fn action, queue_cmp_fn cmp, void* cmpel) {
    if (q == nullptr) {
        if (e != nullptr) {
            *e = nullptr;
        }
        return Q_ERR_INVALID;
    }
    // new_data is looked at only when the queue is empty, so elements put in before the closing
    // can still be taken out.
    if (q->num_els == 0) {
        if (action == nullptr) {
            *e = nullptr;
            return Q_ERR_NUM_ELEMENTS;
        }
        while (q->num_els == 0) {
            if (q->new_data == 0) {
                *e = nullptr;
                return Q_ERR_NONEWDATA;
            }
            action(q->cond_get, q->mutex);
        }
    }

    queue_element_t* el = nullptr;
    // The filter runs once over what is queued now. When nothing matches, the call returns without
    // waiting, even if an action was given.
    if (cmp != nullptr) {
        el = unlink_first_matching(q, cmp, cmpel);
        if (el == nullptr) {
            *e = nullptr;
            return Q_ERR_INVALID_ELEMENT;
        }
    } else {
        el = q->first_el;
        q->first_el = el->next;
        if (q->first_el == nullptr) {
            q->last_el = nullptr;
        }
        q->num_els--;
    }

    *e = el->data;
    free(el);
    // One slot has come free, so one waiting putter is woken.
    pthread_cond_signal(q->cond_put);
    return Q_OK;
}

int8_t queue_put_making_room_internal(queue_t* q, void* el, uintX_t soft, uintX_t hard, queue_cmp_fn cmp, void* cmpel,
                                      void** evicted, queue_wait_fn action) {
    *evicted = nullptr;
    if (q == nullptr) {
        return Q_ERR_INVALID;
    }
    if (q->new_data == 0) {
        return Q_ERR_NONEWDATA;
    }
    queue_element_t* victim = nullptr;
    // The comparison is strict: with soft 4, a queue of 4 evicts nothing, while a queue of 5 gives
    // up one match and is back at 5 once el is in.
    if (q->num_els > soft && cmp != nullptr) {
        victim = unlink_first_matching(q, cmp, cmpel);
    }
    if (victim != nullptr) {
        // The victim's record carries el: making room cannot fail for want of memory.
        *evicted = victim->data;
        // The unlink and the relink cancel out in num_els, so this path needs no capacity check. A
        // FIFO queue puts el at the tail, a sorted one at its place.
        victim->data = el;
        link_element(q, victim);
        return Q_OK;
    }
    // With hard 8, an element goes in while 7 are queued and is held back at 8. The queue's own
    // capacity still applies if it is lower.
    auto full = [q, hard] { return q->num_els >= hard || queue_is_full(q); };
    if (full()) {
        if (action == nullptr) {
            return Q_ERR_NUM_ELEMENTS;
        }
        const int8_t rc = wait_for_room(q, action, full);
        if (rc != Q_OK) {
            return rc;
        }
    }
    // Room was established under the lock that is still held, so the put needs no wait function.
    return queue_put_internal(q, el, nullptr);
}

// With fd equal to 1 the stored pointers are disposed of too, by ff or by free() when ff is null;
// with any other value only the records go, and the pointers remain the caller's business.
int8_t queue_flush_internal(queue_t* q, uint8_t fd, queue_free_fn ff) {
    if (q == nullptr) {
        return Q_ERR_INVALID;
    }
    queue_element_t* el = q->first_el;
    while (el != nullptr) {
        // The link is read before the record holding it is freed.
        queue_element_t* next = el->next;
        if (fd == 1) {
            if (ff != nullptr) {
                ff(el->data);
            } else {
                free(el->data);
            }
        }
        free(el);
        el = next;
    }
    q->first_el = nullptr;
    q->last_el = nullptr;
    q->num_els = 0;
    return Q_OK;
}

int8_t queue_destroy_internal(queue_t* q, uint8_t fd, queue_free_fn ff) {
    if (q == nullptr) {
        return Q_ERR_INVALID;
    }
    // Closing comes before the lock is taken because queue_set_new_data locks the same mutex
    // itself. It makes new puts fail and wakes the waiting putters so that they can leave.
    queue_set_new_data(q, 0);

    queue_lock_internal(q);
    // Waiting releases the mutex, which each departing putter needs in order to return from its
    // own wait and lower the count.
    while (q->put_waiters > 0) {
        pthread_cond_wait(q->cond_put, q->mutex);
    }
    queue_flush_internal(q, fd, ff);
    pthread_cond_destroy(q->cond_get);
    free(q->cond_get);
    q->cond_get = nullptr;
    pthread_cond_destroy(q->cond_put);
    free(q->cond_put);
    q->cond_put = nullptr;
    queue_unlock_internal(q);

    int rc;
    // EBUSY means the mutex is still locked, so its memory must not be freed yet; any other result
    // ends the loop and is returned.
    while ((rc = pthread_mutex_destroy(q->mutex)) == EBUSY) {
        usleep(kMutexBusyRetryUs);
    }
    free(q->mutex);
    free(q);
    return static_cast<int8_t>(rc);
}
