/* Thread-safe queue of untyped pointers: FIFO or sorted, optionally bounded, blocking or not,
 * closable. Carries messages between the board's threads and the protocol's send queue. */
#ifndef CORVANE_QUEUE_SIMPLE_H
#define CORVANE_QUEUE_SIMPLE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Type of element counts and capacities. */
typedef uint16_t uintX_t;

typedef struct queue_s queue_t;

/* Results of the queue operations (returned as int8_t). */
typedef enum queue_erros_e {
    Q_OK = 0,
    Q_ERR_INVALID = -1,
    Q_ERR_LOCK = -2,
    Q_ERR_MEM = -3,
    Q_ERR_NONEWDATA = -4,
    Q_ERR_INVALID_ELEMENT = -5,
    Q_ERR_INVALID_CB = -6,
    Q_ERR_NUM_ELEMENTS = -7
} queue_erros_e;

/* Largest number of elements any queue holds. */
#define QUEUE_MAX_ELEMENTS ((uintX_t)0xFFFE)
/* queue_elements() for a null queue or a failed lock. */
#define QUEUE_ELEMENTS_INVALID ((uintX_t)0xFFFF)
/* queue_elements() for a failed unlock. */
#define QUEUE_ELEMENTS_UNLOCK_FAILED ((uintX_t)0xFFFE)

/* Orders two stored pointers: negative, zero or positive. Also the type of filters. */
typedef int (*queue_cmp_fn)(void*, void*);
/* Disposes of one stored pointer. */
typedef void (*queue_free_fn)(void*);

queue_t* queue_create(void);
queue_t* queue_create_limited(uintX_t max_elements);
queue_t* queue_create_sorted(int8_t asc, queue_cmp_fn cmp);
queue_t* queue_create_limited_sorted(uintX_t max_elements, int8_t asc, queue_cmp_fn cmp);

int8_t queue_destroy(queue_t* q);
int8_t queue_destroy_complete(queue_t* q, queue_free_fn ff);

int8_t queue_flush(queue_t* q);
int8_t queue_flush_complete(queue_t* q, queue_free_fn ff);
int8_t queue_flush_put(queue_t* q, queue_free_fn ff, void* e);
int8_t queue_flush_complete_put(queue_t* q, queue_free_fn ff, void* e);

uintX_t queue_elements(queue_t* q);
int8_t queue_empty(queue_t* q);

int8_t queue_set_new_data(queue_t* q, uint8_t v);
uint8_t queue_get_new_data(queue_t* q);

int8_t queue_put(queue_t* q, void* el);
int8_t queue_put_wait(queue_t* q, void* el);
int8_t queue_get(queue_t* q, void** e);
int8_t queue_get_wait(queue_t* q, void** e);
/* Takes the first element whose record the filter matches (cmp(element, cmpel) == 0). */
int8_t queue_get_filtered(queue_t* q, void** e, queue_cmp_fn cmp, void* cmpel);
/* Puts el in, making room when more than `soft` elements wait: the first element whose record the
 * filter matches (as for queue_get_filtered) is taken out and handed back in *evicted, for the caller
 * to dispose of, and el goes in behind the rest. When none matches, el goes in only while fewer than
 * `hard` wait: Q_ERR_NUM_ELEMENTS otherwise, and the _wait variant waits for a taker to make room
 * (Q_ERR_NONEWDATA when the queue closes first). *evicted is null when nothing was taken out. */
int8_t queue_put_making_room(queue_t* q, void* el, uintX_t soft, uintX_t hard, queue_cmp_fn cmp, void* cmpel,
                             void** evicted);
int8_t queue_put_making_room_wait(queue_t* q, void* el, uintX_t soft, uintX_t hard, queue_cmp_fn cmp, void* cmpel,
                                  void** evicted);

#ifdef __cplusplus
}
#endif

#endif
