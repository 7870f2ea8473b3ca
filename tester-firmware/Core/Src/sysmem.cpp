// Heap growth for the C library (newlib-nano's malloc, which its formatting
// functions may reference). The firmware itself never allocates from it.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>

extern "C" {

// From the linker script: end of the zeroed data, top of RAM, and the main
// stack reserve (an absolute symbol: its address is its value).
extern uint8_t _end;
extern uint8_t _estack;
extern uint8_t _Min_Stack_Size;

// The heap runs from _end up to the top of RAM less the main stack reserve.
// A request past that limit sets errno to ENOMEM and returns (void *)-1;
// otherwise the old end is returned and the end moves by incr.
void *_sbrk(ptrdiff_t incr) {
  static uint8_t *heapEnd = nullptr;
  const uintptr_t limit = reinterpret_cast<uintptr_t>(&_estack) - reinterpret_cast<uintptr_t>(&_Min_Stack_Size);

  if (heapEnd == nullptr) {
    heapEnd = &_end;
  }
  const uintptr_t current = reinterpret_cast<uintptr_t>(heapEnd);
  if ((incr > 0 && static_cast<uintptr_t>(incr) > limit - current) ||
      (incr < 0 && static_cast<uintptr_t>(-incr) > current - reinterpret_cast<uintptr_t>(&_end))) {
    errno = ENOMEM;
    return reinterpret_cast<void *>(-1);
  }
  uint8_t *const previous = heapEnd;
  heapEnd += incr;
  return previous;
}

}  // extern "C"
