/* The queue's records and its unlocked workers; the public operations in queue_simple
 * wrap each worker in the queue's lock. */
#ifndef CORVANE_QUEUE_INTERNAL_H
#define CORVANE_QUEUE_INTERNAL_H

#include <pthread.h>
#include <stdint.h>

#include "queue_simple.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct queue_element_s {
    void* data;                   /* the stored pointer, as the caller gave it */
    struct queue_element_s* next; /* the element behind this one; null for the last */
} queue_element_t;

/* Every field is guarded by *mutex. */
struct queue_s {
    queue_element_t* first_el;
    queue_element_t* last_el;
    uintX_t num_els;
    uintX_t max_els;  /* 0: no capacity of its own */
    uint8_t new_data; /* 1 while open, 0 once closed */
    int8_t sort;      /* 1 sorted, 0 FIFO */
    int8_t asc_order; /* sorted only: non-zero ascending */
    queue_cmp_fn cmp_el;
    pthread_mutex_t* mutex;
    pthread_cond_t* cond_get; /* takers wait here while empty */
    pthread_cond_t* cond_put; /* putters wait here while full */
    uintX_t put_waiters;      /* putters inside that wait; destroy lets them leave first */
};

/* Wait function of the blocking variants (pthread_cond_wait); null for the others. */
typedef int (*queue_wait_fn)(pthread_cond_t*, pthread_mutex_t*);

int8_t queue_lock_internal(queue_t* q);
int8_t queue_unlock_internal(queue_t* q);
int8_t queue_put_internal(queue_t* q, void* el, queue_wait_fn action);
int8_t queue_get_internal(queue_t* q, void** e, queue_wait_fn action, queue_cmp_fn cmp, void* cmpel);
int8_t queue_put_making_room_internal(queue_t* q, void* el, uintX_t soft, uintX_t hard, queue_cmp_fn cmp, void* cmpel,
                                      void** evicted, queue_wait_fn action);
int8_t queue_flush_internal(queue_t* q, uint8_t fd, queue_free_fn ff);
/* Takes the lock itself. */
int8_t queue_destroy_internal(queue_t* q, uint8_t fd, queue_free_fn ff);

#ifdef __cplusplus
}
#endif

#endif
