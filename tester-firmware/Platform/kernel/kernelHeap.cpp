// The kernel heap: one arena of configTOTAL_HEAP_SIZE bytes. Free blocks
// form a list in address order; allocation takes the first block that is
// large enough and splits off the rest; a freed block merges with free
// neighbours on both sides. Every block starts with an 8-byte header (its
// size and the offset of the next free block, as 32-bit values on every
// machine, so the figures are the board's) and block sizes are multiples of
// 8. The last 8 bytes of the arena are the end marker.
#include <string.h>

#include "kernelPort.h"

namespace {

struct BlockHeader {
  uint32_t nextFree;  // arena offset of the next free block (free blocks only)
  uint32_t size;      // block bytes including this header; top bit: allocated
};
static_assert(sizeof(BlockHeader) == 8, "the board's block header is 8 bytes");

constexpr uint32_t headerBytes = sizeof(BlockHeader);
constexpr uint32_t allocatedBit = 0x80000000u;
// A split leaves a free block only when more than this would remain;
// otherwise the remainder stays with the allocated block.
constexpr uint32_t minimumBlockBytes = 2 * headerBytes;
constexpr uint32_t arenaBytes = (uint32_t)configTOTAL_HEAP_SIZE & ~(uint32_t)7u;
constexpr uint32_t endOffset = arenaBytes - headerBytes;

alignas(8) uint8_t arena[configTOTAL_HEAP_SIZE];
BlockHeader startBlock;  // sentinel before the first free block, outside the arena
bool ready;
size_t freeBytes;
size_t lowestFreeBytes;

BlockHeader *at(uint32_t offset) { return reinterpret_cast<BlockHeader *>(arena + offset); }

uint32_t offsetOf(const BlockHeader *block) {
  return (uint32_t)(reinterpret_cast<const uint8_t *>(block) - arena);
}

void prepare(void) {
  if (ready) {
    return;
  }
  memset(arena, 0, sizeof arena);
  BlockHeader *first = at(0);
  first->size = endOffset;
  first->nextFree = endOffset;
  BlockHeader *end = at(endOffset);
  end->size = 0;
  end->nextFree = endOffset;
  startBlock.nextFree = 0;
  startBlock.size = 0;
  freeBytes = endOffset;
  lowestFreeBytes = endOffset;
  ready = true;
}

// Inserts a free block in address order and merges it with the free blocks
// right before and after it.
void insertFree(BlockHeader *block) {
  uint32_t offset = offsetOf(block);
  BlockHeader *prev = &startBlock;
  while (prev->nextFree < offset) {
    prev = at(prev->nextFree);
  }
  if (prev != &startBlock && offsetOf(prev) + prev->size == offset) {
    prev->size += block->size;
    block = prev;
    offset = offsetOf(prev);
  }
  uint32_t next = prev->nextFree;
  if (next != endOffset && offset + block->size == next) {
    block->size += at(next)->size;
    block->nextFree = at(next)->nextFree;
  } else {
    block->nextFree = next;
  }
  if (block != prev) {
    prev->nextFree = offset;
  }
}

}  // namespace

void kernelHeapReset(void) { ready = false; }

void *pvPortMalloc(size_t size) {
  portKernelCall();
  configASSERT(!portInInterrupt());
  prepare();
  if (size == 0 || size > arenaBytes) {
    return nullptr;
  }
  uint32_t wanted = ((uint32_t)size + headerBytes + 7u) & ~7u;
  if (wanted > freeBytes) {
    return nullptr;
  }
  vPortEnterCritical();
  BlockHeader *prev = &startBlock;
  uint32_t offset = startBlock.nextFree;
  while (offset != endOffset && at(offset)->size < wanted) {
    prev = at(offset);
    offset = prev->nextFree;
  }
  if (offset == endOffset) {
    vPortExitCritical();
    return nullptr;
  }
  BlockHeader *block = at(offset);
  prev->nextFree = block->nextFree;
  if (block->size - wanted > minimumBlockBytes) {
    BlockHeader *rest = at(offset + wanted);
    rest->size = block->size - wanted;
    block->size = wanted;
    insertFree(rest);
  }
  freeBytes -= block->size;
  if (freeBytes < lowestFreeBytes) {
    lowestFreeBytes = freeBytes;
  }
  block->size |= allocatedBit;
  block->nextFree = 0;
  vPortExitCritical();
  return arena + offset + headerBytes;
}

void vPortFree(void *ptr) {
  if (ptr == nullptr) {
    return;
  }
  portKernelCall();
  configASSERT(!portInInterrupt());
  uint8_t *p = static_cast<uint8_t *>(ptr);
  configASSERT(ready && p >= arena + headerBytes && p < arena + endOffset);
  BlockHeader *block = at((uint32_t)(p - arena) - headerBytes);
  configASSERT((block->size & allocatedBit) != 0);
  vPortEnterCritical();
  block->size &= ~allocatedBit;
  freeBytes += block->size;
  insertFree(block);
  vPortExitCritical();
}

size_t xPortGetFreeHeapSize(void) {
  prepare();
  return freeBytes;
}

size_t xPortGetMinimumEverFreeHeapSize(void) {
  prepare();
  return lowestFreeBytes;
}
