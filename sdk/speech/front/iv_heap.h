// The instance heap of the VAD front library: a last-in first-out allocator inside the caller's work
// buffer. The owning object sits at the start of the buffer and begins with the heap header; each
// block is a 32-byte record followed by its data, and only the newest block may grow or be freed.
#ifndef XELU_SPEECH_FRONT_IV_HEAP_H
#define XELU_SPEECH_FRONT_IV_HEAP_H

#include <cstdint>

#include "urvo_fix_front.h"

// One block record. Records sit at 4-byte boundaries inside the work buffer, so they are read and
// written through ivLoadMemNode/ivStoreMemNode, never through a typed pointer.
struct ivMemNode {
    uint8_t* pBuf;   // first byte of the block's data
    uint8_t* pEnd;   // end of the data, where the next record goes
    uint8_t* pNext;  // next record (null for the newest)
    uint8_t* pPrev;  // previous record (null for the root)
};
static_assert(sizeof(ivMemNode) == 32, "a block record is 32 bytes");

// The heap header, first member of the object that owns the heap.
struct ivOSSrv {
    uint8_t* pHeapStart;  // first byte after the object
    uint8_t* pHeapEnd;    // never beyond the work buffer
    int32_t nHeapSize;
    ivMemNode tRoot;    // the root record: no data, pBuf = pEnd = heap start
    uint8_t* pCurNode;  // the newest record
};

ivMemNode ivLoadMemNode(const uint8_t* pRecord);
void ivStoreMemNode(uint8_t* pRecord, const ivMemNode& node);

// Places the object (nEsObjSize bytes, zeroed) at the start of the work buffer and builds the heap
// behind it. Returns 0.
int ivOSXELUSrvInit(void** ppOSSvc, uint32_t nEsObjSize, const ivUserSys* pUserSys);
// Null pMem: a new block of nSize bytes after the newest one. pMem = the newest block's data: grows it
// in place (a smaller size leaves it as it is). Returns the block's data.
void* ivReallocMem(void* pOSSvc, void* pMem, uint32_t nSize);
// pMem must be the newest block's data; the block before it becomes the newest. Returns 0.
int ivFreeMem(void* pOSSvc, void* pMem);
// Zeroes nBytes and returns the address after them.
void* ivXELUMemZero(void* pBuffer, uint32_t nBytes);

#endif
