/* Overwriting byte ring over caller-supplied storage, reached through the operations stored in the
 * ring record; the audio pipeline keeps the latest seconds of each beam in one. */
#ifndef CORVANE_APP_RING_BUFFER_H
#define CORVANE_APP_RING_BUFFER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the ring buffer (declared for callers; the operations return counts or -1). */
enum {
    eCircleBufferSuccess = 0,
    eCircleBufferParamError = 1,
    eCircleBufferReadOverflow = 2,
    eCircleBufferWriteOverflow = 3,
    eCircleBufferGetSizeError = 4
};

/* percent() of a ring without storage. */
#define RING_BUFFER_PERCENT_NO_STORAGE (-4)

typedef struct {
    int m_nWritePos;             /* next byte to write, 0 .. m_nCacheLen - 1 */
    int m_nReadPos;              /* next byte to read */
    unsigned char* m_pCacheData; /* the caller's storage; not owned */
    int m_nCacheLen;             /* storage size in bytes */
    int m_nDataLen;              /* bytes held, 0 .. m_nCacheLen */
} ring_buffer_attr_t;

typedef struct ring_buffer ring_buffer_t;

struct ring_buffer {
    ring_buffer_attr_t attr;
    int (*read)(ring_buffer_t* ring, unsigned char* buffer, int nSize);
    int (*read_end)(ring_buffer_t* ring, unsigned char* buffer, int nSize);
    int (*write)(ring_buffer_t* ring, const unsigned char* buffer, int nSize);
    int (*get_size)(ring_buffer_t* ring);
    void (*clean)(ring_buffer_t* ring);
    int (*isFull)(ring_buffer_t* ring);
    int (*isFullWithData)(ring_buffer_t* ring, int nSize);
    int (*isEmpty)(ring_buffer_t* ring);
    int (*percent)(ring_buffer_t* ring);
};

/* Empties the ring over nSize bytes of pBuffer and fills its operations: 1, or -1 for a null
 * ring or storage or a negative size. Every ring of the process shares one lock. */
int ring_buffer_init(ring_buffer_t* ring, unsigned char* pBuffer, int nSize);

/* Empties the ring; it is not used afterwards. */
void ring_buffer_uninit(ring_buffer_t* ring);

#ifdef __cplusplus
}
#endif

#endif
