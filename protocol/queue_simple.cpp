// Public queue operations: each runs one worker of queue_internal under the queue's lock.
#include "queue_simple.h"

#include <stdlib.h>

#include "queue_internal.h"

namespace {

// Lock, run the worker, unlock; a failed unlock overrides the worker's result.
template <typename Worker>
int8_t locked(queue_t* q, Worker worker) {
    // The check comes before the lock because the mutex is reached through q.
    if (q == nullptr) {
        return Q_ERR_INVALID;
    }
    if (queue_lock_internal(q) != Q_OK) {
        return Q_ERR_LOCK;
    }
    const int8_t rc = worker();
    // The worker has already acted by now, so Q_ERR_LOCK from here does not mean that nothing was
    // put in or taken out.
    if (queue_unlock_internal(q) != Q_OK) {
        return Q_ERR_LOCK;
    }
    return rc;
}

}  // namespace

// Builds an open, unbounded FIFO queue; the other constructors start from it and change fields.
// Each failed allocation undoes the earlier steps in reverse order, so a null result leaves
// nothing behind.
queue_t* queue_create(void) {
    queue_t* q = static_cast<queue_t*>(malloc(sizeof(queue_t)));
    if (q == nullptr) {
        return nullptr;
    }
    q->mutex = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
    if (q->mutex == nullptr) {
        free(q);
        return nullptr;
    }
    pthread_mutex_init(q->mutex, nullptr);
    q->cond_get = static_cast<pthread_cond_t*>(malloc(sizeof(pthread_cond_t)));
    if (q->cond_get == nullptr) {
        pthread_mutex_destroy(q->mutex);
        free(q->mutex);
        free(q);
        return nullptr;
    }
    pthread_cond_init(q->cond_get, nullptr);
    q->cond_put = static_cast<pthread_cond_t*>(malloc(sizeof(pthread_cond_t)));
    if (q->cond_put == nullptr) {
        pthread_cond_destroy(q->cond_get);
        free(q->cond_get);
        pthread_mutex_destroy(q->mutex);
        free(q->mutex);
        free(q);
        return nullptr;
    }
    pthread_cond_init(q->cond_put, nullptr);

    // malloc leaves the memory undefined, so every field is set here. put_waiters in particular
    // must start at 0, or destroy would wait for putters that do not exist.
    q->first_el = nullptr;
    q->last_el = nullptr;
    q->num_els = 0;
    q->max_els = 0;
    q->new_data = 1;
    q->put_waiters = 0;
    q->sort = 0;
    q->asc_order = 1;
    q->cmp_el = nullptr;
    return q;
}

// The limit can be written without the lock because no other thread has the pointer yet. With a
// limit of 3 the fourth queue_put returns Q_ERR_NUM_ELEMENTS; 0 leaves only the general ceiling.
queue_t* queue_create_limited(uintX_t max_elements) {
    queue_t* q = queue_create();
    if (q != nullptr) {
        q->max_els = max_elements;
    }
    return q;
}

queue_t* queue_create_sorted(int8_t asc, queue_cmp_fn cmp) {
    // The sorted insert calls cmp_el without testing it, so a queue without a comparison is never
    // built.
    if (cmp == nullptr) {
        return nullptr;
    }
    queue_t* q = queue_create();
    if (q != nullptr) {
        q->asc_order = asc;
        q->sort = 1;
        q->cmp_el = cmp;
    }
    return q;
}

queue_t* queue_create_limited_sorted(uintX_t max_elements, int8_t asc, queue_cmp_fn cmp) {
    queue_t* q = queue_create_sorted(asc, cmp);
    if (q != nullptr) {
        q->max_els = max_elements;
    }
    return q;
}

// Destroy does not go through locked(), since the mutex is gone by the time the worker returns.
// Pointers still queued are not freed here.
int8_t queue_destroy(queue_t* q) { return queue_destroy_internal(q, 0, nullptr); }

// Also disposes of the queued pointers, through ff or, when ff is null, through free(), which then
// requires that they came from malloc.
int8_t queue_destroy_complete(queue_t* q, queue_free_fn ff) { return queue_destroy_internal(q, 1, ff); }

int8_t queue_flush(queue_t* q) {
    return locked(q, [&] { return queue_flush_internal(q, 0, nullptr); });
}

int8_t queue_flush_complete(queue_t* q, queue_free_fn ff) {
    return locked(q, [&] { return queue_flush_internal(q, 1, ff); });
}

int8_t queue_flush_put(queue_t* q, queue_free_fn /*ff*/, void* e) {
    return locked(q, [&] {
        queue_flush_internal(q, 0, nullptr);
        return queue_put_internal(q, e, nullptr);
    });
}

// Both steps run under one lock, so no other thread can put or take between them. On a closed
// queue the flush still happens, but the put returns Q_ERR_NONEWDATA and e stays with the caller.
int8_t queue_flush_complete_put(queue_t* q, queue_free_fn ff, void* e) {
    return locked(q, [&] {
        queue_flush_internal(q, 1, ff);
        return queue_put_internal(q, e, nullptr);
    });
}

// The count is a snapshot: other threads may change it as soon as the lock is released.
uintX_t queue_elements(queue_t* q) {
    if (q == nullptr || queue_lock_internal(q) != Q_OK) {
        return QUEUE_ELEMENTS_INVALID;
    }
    const uintX_t n = q->num_els;
    if (queue_unlock_internal(q) != Q_OK) {
        return QUEUE_ELEMENTS_UNLOCK_FAILED;
    }
    return n;
}

// Errors come back as negative values, so callers should compare with 1 rather than test for
// non-zero.
int8_t queue_empty(queue_t* q) {
    return locked(q, [&]() -> int8_t { return (q->first_el == nullptr || q->last_el == nullptr) ? 1 : 0; });
}

// Takes the lock itself, so it must not be called by a thread that already holds it.
int8_t queue_set_new_data(queue_t* q, uint8_t v) {
    const int8_t rc = locked(q, [&]() -> int8_t {
        q->new_data = v;
        return Q_OK;
    });
    if (rc == Q_OK && v == 0) {
        // Closing releases every blocked taker and putter so that they re-check.
        pthread_cond_broadcast(q->cond_get);
        pthread_cond_broadcast(q->cond_put);
    }
    return rc;
}

// A null queue or a failed lock also reads as 0, the same as closed.
uint8_t queue_get_new_data(queue_t* q) {
    uint8_t v = 0;
    const int8_t rc = locked(q, [&]() -> int8_t {
        v = q->new_data;
        return Q_OK;
    });
    return rc == Q_OK ? v : 0;
}

int8_t queue_put(queue_t* q, void* el) {
    return locked(q, [&] { return queue_put_internal(q, el, nullptr); });
}

int8_t queue_put_wait(queue_t* q, void* el) {
    // pthread_cond_wait gives up the mutex while it sleeps, which lets takers in, and holds it
    // again on return, so the unlock in locked() stays balanced.
    return locked(q, [&] { return queue_put_internal(q, el, pthread_cond_wait); });
}

int8_t queue_get(queue_t* q, void** e) {
    // Cleared before locking, so *e is null even when the lock fails and the worker never runs.
    if (e != nullptr) {
        *e = nullptr;
    }
    if (e == nullptr) {
        return Q_ERR_INVALID;
    }
    return locked(q, [&] { return queue_get_internal(q, e, nullptr, nullptr, nullptr); });
}

// Sleeps while the queue is empty and open. Q_ERR_NONEWDATA means closed and drained, so a
// consumer loop can end on it.
int8_t queue_get_wait(queue_t* q, void** e) {
    if (e != nullptr) {
        *e = nullptr;
    }
    if (e == nullptr) {
        return Q_ERR_INVALID;
    }
    return locked(q, [&] { return queue_get_internal(q, e, pthread_cond_wait, nullptr, nullptr); });
}

// Never waits: an empty queue gives Q_ERR_NUM_ELEMENTS, and one without a match
// Q_ERR_INVALID_ELEMENT. A null cmp takes the first element.
int8_t queue_get_filtered(queue_t* q, void** e, queue_cmp_fn cmp, void* cmpel) {
    if (e != nullptr) {
        *e = nullptr;
    }
    if (e == nullptr) {
        return Q_ERR_INVALID;
    }
    return locked(q, [&] { return queue_get_internal(q, e, nullptr, cmp, cmpel); });
}

int8_t queue_put_making_room(queue_t* q, void* el, uintX_t soft, uintX_t hard, queue_cmp_fn cmp, void* cmpel,
                             void** evicted) {
    if (evicted == nullptr) {
        return Q_ERR_INVALID;
    }
    *evicted = nullptr;
    return locked(q, [&] { return queue_put_making_room_internal(q, el, soft, hard, cmp, cmpel, evicted, nullptr); });
}

// Sleeps only when no element could be evicted and the queue is at its limit; an eviction
// completes the put at once.
int8_t queue_put_making_room_wait(queue_t* q, void* el, uintX_t soft, uintX_t hard, queue_cmp_fn cmp, void* cmpel,
                                  void** evicted) {
    if (evicted == nullptr) {
        return Q_ERR_INVALID;
    }
    *evicted = nullptr;
    return locked(
        q, [&] { return queue_put_making_room_internal(q, el, soft, hard, cmp, cmpel, evicted, pthread_cond_wait); });
}
