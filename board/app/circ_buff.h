/* Non-overwriting byte FIFO with its own storage and lock: a packet goes in only when it fits and
 * comes out only when it is all there. */
#ifndef CORVANE_APP_CIRC_BUFF_H
#define CORVANE_APP_CIRC_BUFF_H

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int tboolean;

typedef struct CircularBuffer {
    unsigned char* pucReadPtr;
    unsigned char* pucWritePtr;
    unsigned char* pucBufferStartPtr;
    int32_t ulBufferSize;
    int32_t ulFreeSize;
    unsigned char* pucBufferEndPtr; /* one past the storage */
    pthread_mutex_t lock;           /* guards every field above and the stored bytes */
} tCircularBuffer;

/* A buffer of ulBufferSize bytes, or null when it cannot be allocated. */
tCircularBuffer* CreateCircularBuffer(int32_t ulBufferSize);
/* Frees the buffer; no other call may overlap it. */
void DestroyCircularBuffer(tCircularBuffer* buffer);

unsigned char* GetReadPtr(tCircularBuffer* buffer);
unsigned char* GetWritePtr(tCircularBuffer* buffer);

/* Copies uiPacketSize bytes in: uiPacketSize, or -1 when they do not all fit. */
int FillBuffer(tCircularBuffer* buffer, const unsigned char* pucBuffer, unsigned int uiPacketSize);
/* Copies uiDataSize bytes out: uiDataSize, or -1 when fewer are held. */
int ReadBuffer(tCircularBuffer* buffer, unsigned char* pucBuffer, unsigned int uiDataSize);
/* Zeroes and empties the buffer; returns its size (-1 for a null buffer). */
int32_t FillZeroes(tCircularBuffer* buffer);

tboolean IsBufferEmpty(tCircularBuffer* buffer);
/* 1 when no byte is free (ulSize is not used). */
tboolean IsBufferSizeFilled(tCircularBuffer* buffer, int32_t ulSize);
/* 1 when some byte is free (ulSize is not used). */
tboolean IsBufferVacant(tCircularBuffer* buffer, int32_t ulSize);

#ifdef __cplusplus
}
#endif

#endif
